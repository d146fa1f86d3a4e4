#include "exporter.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "APIFiles/APIClient.h"
#include "APIFiles/connection_settings.h"
#include "common/cancel.h"
#include "common/logger.h"
#include "common/state_file.h"
#include "hcl_text.h"
#include "tfplugin/plan.h"
#include "tfplugin/provider.h"
#include "tfplugin/resource_state.h"
#include "zelvor/failures.h"
#include "zelvor/object_resource.h"
#include "zelvor/provider.h"
#include "zelvor/resources.h"

#ifndef ZELVOR_EXPORT_VERSION
// Must be a string literal, because finish joins it to its neighbours by literal concatenation. It
// also becomes the provider version that provider.tf requires.
#define ZELVOR_EXPORT_VERSION "0.0.0"
#endif

namespace zexport {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tfplugin::AttrKind;
using tfplugin::Schema;
using tfplugin::SchemaMap;
using tfplugin::Value;
using zelvor::present;
using zelvor::object::ObjectKind;

// Interrupt's record, and the cancellation of the export running now
// (null between exports), under one lock.
struct Interruption {
  std::mutex mu;
  // Stays set once Interrupt was called, so a later Export in the same process ends at once with
  // "interrupted".
  bool interrupted = false;
  // The time of the first Interrupt, from which the logout's grace is counted.
  std::chrono::steady_clock::time_point at;
  // Points at a local variable of Run::go, which clears it before that variable goes away.
  zcommon::Cancellation* running = nullptr;
};
Interruption& interruption() {
  static Interruption* i = new Interruption;  // never destroyed: Interrupt may come during exit
  return *i;
}

// After an interruption the session is logged out within this time of it,
// so that the whole ends within two seconds however slow the server is.
constexpr std::chrono::milliseconds kLogoutGrace{1000};

// A failure that ends the export; its text is what the user reads.
struct Failure {
  // The struct does not derive from std::exception, so Export needs a catch clause of its own for
  // it.
  std::string text;
};

// ---- the kinds ----

struct KindSpec {
  std::string name;    // resource type "zelvor_management_" + name, file name + ".tf"
  std::string list;    // the paged list command
  std::string plural;  // in messages
  const ObjectKind& (*kind)();
  bool referable;  // names of its objects may be written as references
};

// The one table of kinds. It is static and constant, so Run may keep pointers to its elements.
// Packages also have to come before access rules, because exportRules looks up which package holds
// a layer.
const std::vector<KindSpec>& specs() {
  // Read in this order: whatever an object may name (a group's members, a
  // rule's sources) is read before it, so that its reference is known.
  static const std::vector<KindSpec> all = {
      {"network", "show-networks", "networks", zelvor::networkKind, true},
      {"host", "show-hosts", "hosts", zelvor::hostKind, true},
      {"address_range", "show-address-ranges", "address ranges", zelvor::addressRangeKind, true},
      {"service_tcp", "show-services-tcp", "TCP services", zelvor::serviceTcpKind, true},
      {"service_udp", "show-services-udp", "UDP services", zelvor::serviceUdpKind, true},
      {"group", "show-groups", "groups", zelvor::groupKind, true},
      {"service_group", "show-service-groups", "service groups", zelvor::serviceGroupKind, true},
      {"package", "show-packages", "policy packages", zelvor::packageKind, false},
      {"threat_indicator", "show-threat-indicators", "threat indicators", zelvor::threatIndicatorKind, false},
      {"access_rule", "show-access-rulebase", "access rules", zelvor::accessRuleKind, false},
  };
  return all;
}

// A name becomes a reference only when its object's kind is in the attribute's set, so a rule's
// source never points at a service that happens to share the name.
const std::set<std::string> kNetworkObjects = {"network", "host", "address_range", "group"};
const std::set<std::string> kServices = {"service_tcp", "service_udp", "service_group"};

// The kinds whose objects an attribute names: written as references where
// the named object is exported too.
const std::set<std::string>* referenceFamily(const std::string& kind, const std::string& attr) {
  if (kind == "group" && attr == "members") return &kNetworkObjects;
  if (kind == "service_group" && attr == "members") return &kServices;
  if (kind == "access_rule" && (attr == "source" || attr == "destination")) return &kNetworkObjects;
  if (kind == "access_rule" && attr == "service") return &kServices;
  return nullptr;
}

std::string resourceType(const KindSpec& spec) { return "zelvor_management_" + spec.name; }

// ---- values ----

const Value& field(const Value& obj, const std::string& name) {
  // One shared null lets the function return a reference in both cases. The result for a found
  // entry lives only as long as obj, so do not pass a temporary and keep the result.
  static const Value null;
  auto it = obj.entries().find(name);
  return it == obj.entries().end() ? null : it->second;
}

// A map with an element block does not count: it is held as a map of strings and written as an
// attribute. A block limited to one item is still a list here.
bool isBlockList(const Schema& s) {
  return (s.kind == AttrKind::List || s.kind == AttrKind::Set) && s.elemBlock;
}

// A missing key and a value that is not a string both give the empty string, which callers treat
// as absent.
std::string text(const json& o, const char* key) {
  const json* v = present(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Leaves out what a configuration need not say: inside blocks, every field
// that holds its default (or, without one, nothing).
Value prune(const Value& v, const Schema& s) {
  // Anything but a block list passes through whole; at the top level convert has already dropped
  // what equals its default.
  if (!isBlockList(s) || v.isNull()) return v;
  std::vector<Value> items;
  for (const Value& item : v.elements()) {
    std::map<std::string, Value> kept;
    for (const auto& [name, fs] : s.elemBlock->attributes) {
      const Value& fv = field(item, name);
      // A field without a default is compared with null, so it is left out when it holds nothing.
      // A field with default 5 is left out at 5 and kept at 6.
      const Value def = fs.defaultValue ? *fs.defaultValue : Value();
      if (isBlockList(fs)) {
        if (!fv.elements().empty()) kept[name] = prune(fv, fs);
      } else if (!tfplugin::Equivalent(fv, def)) {
        kept[name] = fv;
      }
    }
    // The item is kept even when all its fields were pruned, because the number of blocks is
    // itself part of the configuration.
    items.push_back(Value::Object(std::move(kept)));
  }
  return s.kind == AttrKind::Set ? Value::Set(std::move(items)) : Value::List(std::move(items));
}

// The configuration object Terraform sends for a block that gives `given`:
// null for every attribute left out, an empty list for every absent block.
Value complete(const SchemaMap& schema, const std::map<std::string, Value>& given, bool top) {
  std::map<std::string, Value> out;
  for (const auto& [name, s] : schema) {
    auto it = given.find(name);
    const bool blocks = isBlockList(s);
    if (it == given.end() || it->second.isNull()) {
      // An absent block must be an empty collection and not null, or the plan would compare
      // against a shape that Terraform does not send.
      out[name] = blocks ? (s.kind == AttrKind::Set ? Value::Set({}) : Value::List({})) : Value();
    } else if (blocks) {
      std::vector<Value> items;
      for (const Value& e : it->second.elements())
        items.push_back(complete(s.elemBlock->attributes, e.entries(), false));
      out[name] = s.kind == AttrKind::Set ? Value::Set(std::move(items)) : Value::List(std::move(items));
    } else {
      out[name] = it->second;
    }
  }
  // Only the outermost object gets an id; the recursive calls pass false, so nested blocks do not
  // gain one.
  if (top) out["id"] = Value();
  return Value::Object(std::move(out));
}

// A number of a reply that the attribute at its path cannot hold.
struct NumberDoesNotFit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A reply value as the attribute would hold it, by the key rule (hyphens
// for underscores) and the usual reply shapes: references as their names.
// For attributes that the provider's read does not fill. `path` names the
// attribute in a NumberDoesNotFit.
Value fromReply(const json& v, const Schema& s, const std::string& path) {
  switch (s.kind) {
    case AttrKind::String:
      return v.is_string() ? Value::String(v.get<std::string>()) : Value();
    case AttrKind::Int: {
      if (!v.is_number()) return Value();
      auto n = zelvor::wholeNumberOf(v);
      if (!n) throw NumberDoesNotFit(zelvor::numberDoesNotFit(path, v).text);
      return Value::Number(*n);
    }
    case AttrKind::Float:
      return v.is_number() ? Value::Number(v.get<double>()) : Value();
    case AttrKind::Bool:
      return v.is_boolean() ? Value::Bool(v.get<bool>()) : Value();
    case AttrKind::Map: {
      if (!v.is_object()) return Value();
      std::map<std::string, Value> m;
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string key = it.key();
        std::replace(key.begin(), key.end(), '-', '_');
        if (auto t = zelvor::object::replyText(it.value())) m[key] = Value::String(*t);
      }
      return Value::Map(std::move(m));
    }
    case AttrKind::List:
    case AttrKind::Set: {
      if (!v.is_array()) return Value();
      std::vector<Value> items;
      for (const json& e : v) {
        if (s.elemBlock) {
          if (!e.is_object()) continue;
          std::map<std::string, Value> item;
          for (const auto& [name, fs] : s.elemBlock->attributes) {
            std::string key = name;
            std::replace(key.begin(), key.end(), '_', '-');
            if (const json* fv = present(e, key)) {
              Value x = fromReply(*fv, fs, path + "." + std::to_string(items.size()) + "." + name);
              if (!x.isNull()) item[name] = x;
            }
          }
          items.push_back(Value::Object(std::move(item)));
        } else if (e.is_string()) {
          items.push_back(Value::String(e.get<std::string>()));
        } else if (const json* n = present(e, "name"); n && n->is_string()) {
          items.push_back(Value::String(n->get<std::string>()));
        }
      }
      return s.kind == AttrKind::Set ? Value::Set(std::move(items)) : Value::List(std::move(items));
    }
  }
  return Value();
}

// ---- what is written for one object ----

struct Record {
  std::string address;  // type.name
  // The local name of the resource block, unique within its type through taken_.
  std::string ident;
  std::string uid;
  std::map<std::string, Value> config;  // pruned top-level attributes
  std::vector<std::string> ignore;      // lifecycle ignore_changes
  std::vector<std::string> comments;    // written above the block
  std::string positionBelow;            // rules: the previous rule's address; empty: top
  // Tells a layer's first rule from an object that has no position at all; positionBelow is empty
  // for both.
  bool positioned = false;
  // The address of the package that brings the rule's layer. Empty when no exported package named
  // that layer.
  std::string dependsOn;
};

std::string listText(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + Quote(n);
  return out;
}

// ---- writing the configuration language ----

class Writer {
 public:
  using RefFn = std::function<std::string(const std::string& attr, const std::string& name)>;

  // Renders one value as configuration text. The ref callback answers with an expression, or with
  // an empty string to say that the name stays a quoted literal.
  static std::string value(const Value& v, const Schema& s, const std::string& attr, const RefFn& ref,
                           const std::string& indent) {
    switch (v.kind()) {
      case Value::Kind::Null:
        return "null";
      case Value::Kind::Bool:
        return v.asBool() ? "true" : "false";
      case Value::Kind::Number:
        return v.asString();
      case Value::Kind::String:
        return Quote(v.asString());
      case Value::Kind::List:
      case Value::Kind::Set: {
        std::vector<std::string> items;
        for (const Value& e : v.elements()) {
          // Only strings directly in a list or set can become references. The nested calls pass
          // nullptr, so anything deeper is written literally.
          std::string r = ref && e.kind() == Value::Kind::String ? ref(attr, e.asString()) : "";
          items.push_back(r.empty() ? value(e, s, attr, nullptr, indent) : r);
        }
        size_t width = 0;
        for (const auto& i : items) width += i.size() + 2;
        // Each item counts two more for its comma and space. Six items of 10 characters at indent
        // 2 make 74 and stay on one line; seven make 86 and get a line each. A single item is
        // never split, however long.
        if (items.size() <= 1 || width + indent.size() < 80) {
          std::string out = "[";
          for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
          return out + "]";
        }
        std::string out = "[\n";
        // The language allows a comma after the last item, so every line can end the same way.
        for (const auto& i : items) out += indent + "  " + i + ",\n";
        return out + indent + "]";
      }
      case Value::Kind::Map:
      case Value::Kind::Object: {
        if (v.entries().empty()) return "{}";
        std::vector<std::pair<std::string, std::string>> lines;
        for (const auto& [k, e] : v.entries())
          lines.emplace_back(IsIdentifier(k) ? k : Quote(k), value(e, s, attr, nullptr, indent + "  "));
        return "{\n" + aligned(lines, indent + "  ") + indent + "}";
      }
      case Value::Kind::Unknown:
        break;
    }
    return "null";
  }

  // "key = value" lines, the "=" of consecutive one-line entries aligned as
  // `terraform fmt` does.
  static std::string aligned(const std::vector<std::pair<std::string, std::string>>& lines,
                             const std::string& indent) {
    std::string out;
    size_t i = 0;
    while (i < lines.size()) {
      size_t j = i, width = 0;
      // Collects the run of one-line entries from i up to j and its longest key. With the keys
      // name and comments, name is padded to 8 characters. A multi-line value ends the run, so the
      // entries before and after it are aligned separately.
      while (j < lines.size() && lines[j].second.find('\n') == std::string::npos)
        width = std::max(width, lines[j++].first.size());
      if (j == i) {  // a multi-line value stands alone
        out += indent + lines[i].first + " = " + lines[i].second + "\n";
        ++i;
        continue;
      }
      for (; i < j; ++i)
        out += indent + lines[i].first + std::string(width - lines[i].first.size(), ' ') + " = " +
               lines[i].second + "\n";
    }
    return out;
  }

  // The body of a block: attributes (those in `first` first, the rest by
  // name), then nested blocks.
  static std::string body(const SchemaMap& schema, const std::map<std::string, Value>& values,
                          const std::vector<std::string>& first, const RefFn& ref, const std::string& indent,
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::vector<std::string> order;
    for (const auto& f : first)
      if (values.count(f)) order.push_back(f);
    // The map is sorted, so the attributes not named in first follow alphabetically and repeated
    // exports keep the same order.
    for (const auto& [k, v] : values)
      if (std::find(first.begin(), first.end(), k) == first.end()) order.push_back(k);
    std::vector<std::pair<std::string, std::string>> lines;
    std::string blocks;
    for (const auto& k : order) {
      auto sit = schema.find(k);
      // A value whose key the schema does not know is dropped, since it could not be a valid
      // argument.
      if (sit == schema.end()) continue;
      const Value& v = values.at(k);
      if (isBlockList(sit->second)) {
        for (const Value& item : v.elements()) {
          // Each element becomes a block of its own, so an empty list writes nothing. References
          // are not looked up inside blocks.
          blocks +=
              "\n" + indent + k + " {\n" +
              body(sit->second.elemBlock->attributes, item.entries(), {"name"}, nullptr, indent + "  ") +
              indent + "}\n";
        }
      } else {
        lines.emplace_back(k, value(v, sit->second, k, ref, indent));
      }
    }
    // The extra lines join before aligning, so position and depends_on line up with the other
    // attributes and stand ahead of the nested blocks.
    lines.insert(lines.end(), extra.begin(), extra.end());
    return aligned(lines, indent) + blocks;
  }
};

// ---- files ----

// Paths from and to the UTF-8 text of names and messages: on Windows a
// path's narrow text is in the user's code page, which would garble any
// other character.
fs::path pathOf(const std::string& utf8) {
#ifdef _WIN32
  return fs::path(zcommon::WidePath(utf8));
#else
  return fs::path(utf8);
#endif
}

std::string textOf(const fs::path& p) {
#ifdef _WIN32
  return zcommon::Utf8Path(p.wstring());
#else
  return p.string();
#endif
}

// A file written into the staging directory; every failure to write ends
// the export.
class OutFile {
 public:
  OutFile(const fs::path& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw Failure{"cannot create " + textOf(path) + ": " + std::strerror(errno)};
  }
  OutFile& operator<<(const std::string& s) {
    out_ << s;
    if (!out_) throw Failure{"cannot write " + textOf(path_) + ": " + std::strerror(errno)};
    return *this;
  }
  void close() {
    out_.close();
    if (!out_) throw Failure{"cannot write " + textOf(path_) + ": " + std::strerror(errno)};
  }

 private:
  fs::path path_;
  std::ofstream out_;
};

// ---- the export ----

class Run {
 public:
  // Keeps a reference to the options, which must outlive the Run. The summary must not be null;
  // Export sees to that.
  Run(const Options& o, Summary* summary) : opt_(o), summary_(summary) {}

  void go() {
    // Every call of the export watches one cancellation, which Interrupt
    // cancels: a call waiting on a slow server ends at once.
    zcommon::Cancellation stop;
    zcommon::ScopedCancellation scope(&stop);
    {
      Interruption& i = interruption();
      std::lock_guard<std::mutex> lock(i.mu);
      if (i.interrupted) throw Failure{"interrupted"};
      i.running = &stop;
    }
    struct Unregister {
      ~Unregister() {
        Interruption& i = interruption();
        std::lock_guard<std::mutex> lock(i.mu);
        i.running = nullptr;
      }
    } unregister;

    checkOptions();
    prepareDirectory();
    try {
      connect();
      exportAll();
      finish();
      logout(stop);
    } catch (...) {
      endProgress();
      const Session session = logout(stop);
      // Closed first: Windows removes no file that is open.
      imports_.reset();
      script_.reset();
      std::error_code ec;
      fs::remove_all(stage_, ec);
      if (!stop.cancelled()) throw;
      // Whatever the interrupted call said (a cancelled exchange), the user
      // asked for the stop: say so, and what became of the session.
      std::string text = "interrupted while " + doing_;
      if (session == Session::Closed) text += "; the session was logged out";
      if (session == Session::LeftOpen)
        text += "; the session could not be logged out in time (the server ends it when it expires)";
      throw Failure{text};
    }
  }

 private:
  const Options& opt_;
  Summary* summary_;
  std::vector<const KindSpec*> selected_;
  fs::path out_, stage_;
  std::shared_ptr<api::ApiClient> client_;
  // What the provider's callbacks take as their configured client.
  zelvor::Configured configured_;
  bool loggedIn_ = false;
  std::unique_ptr<OutFile> imports_, script_;
  size_t importCount_ = 0;
  tfplugin::Provider provider_ = zelvor::Provider();
  // Exported objects that others may name: server name -> (kind, address).
  std::map<std::string, std::pair<std::string, std::string>> names_;
  std::map<std::string, std::set<std::string>> taken_;  // resource names per type
  std::set<std::string> seenUids_;
  std::map<std::string, std::string> layerPackage_;  // access layer name -> package address
  // A block that sets nothing, per kind: its defaults (what an import
  // starts from) and those finalized (what each attribute read is compared
  // with). The same for every object of the kind, so made once.
  struct Blank {
    Value defaults, finalized;
  };
  std::map<std::string, Blank> blanks_;
  std::string progressLine_;
  // The client's arguments: the CA certificates and the proxy as the
  // options are checked, the rest at the login.
  api::ApiClientArgs args_ = api::defaultClientArgs();
  std::string doing_ = "starting";  // what an interruption cut short, for its message

  bool selected(const std::string& kind) const {
    for (const KindSpec* s : selected_)
      if (s->name == kind) return true;
    return false;
  }

  void checkOptions() {
    std::string missing;
    for (const auto& [what, var, v] : {std::tuple{"server", "ZELVOR_SERVER", &opt_.server},
                                       std::tuple{"username", "ZELVOR_USERNAME", &opt_.username},
                                       std::tuple{"password", "ZELVOR_PASSWORD", &opt_.password}})
      if (v->empty()) missing += std::string(missing.empty() ? "" : ", ") + what + " (" + var + ")";
    if (!missing.empty()) throw Failure{"no value for " + missing};
    if (opt_.context != "web_api")
      throw Failure{"context \"" + opt_.context +
                    "\" is not \"web_api\": zelvor-export reads a management server, not an appliance"};
    if (opt_.server.find_first_of(":/[") != std::string::npos)
      throw Failure{"server \"" + opt_.server +
                    "\" is not a host name or address (no scheme, port or path: give the port with --port)"};
    if (opt_.port < 1 || opt_.port > 65535)
      throw Failure{"port " + std::to_string(opt_.port) +
                    " is out of range (--port or ZELVOR_PORT: 1 to 65535)"};
    if (!opt_.fingerprint.empty() && !api::FingerprintWellFormed(opt_.fingerprint))
      throw Failure{
          "fingerprint \"" + opt_.fingerprint +
          "\" is not a chain fingerprint (--fingerprint or ZELVOR_FINGERPRINT: 40 hexadecimal digits "
          "per certificate, leaf first, colons allowed)"};
    if (!opt_.caCertificate.empty()) {
      std::string why;
      auto pem = api::LoadCaCertificate(opt_.caCertificate, &why);
      if (!pem) throw Failure{"ca certificate (--ca-certificate or ZELVOR_CA_CERTIFICATE): " + why};
      args_.CaCertificate = *pem;
    }
    const api::ProxyChoice proxy = api::ChooseProxy(opt_.proxy, opt_.server, opt_.port);
    if (!proxy.url.empty()) {
      std::string why;
      const bool usable = api::SetProxy(proxy.url, &args_, &why);
      // Which proxy won, never with its credentials.
      zlog::Line("Proxy for " + opt_.server + ": " +
                 (usable ? args_.ProxyHost + ":" + std::to_string(args_.ProxyPort)
                         : std::string("a URL that does not parse")) +
                 ", from " + proxy.source);
      if (!usable) {
        const std::string where = opt_.proxy.empty() ? proxy.source : "--proxy or ZELVOR_PROXY";
        throw Failure{"proxy (" + where + "): " + why};
      }
    } else if (proxy.source != "no proxy is set") {
      zlog::Line("Proxy for " + opt_.server + ": none (" + proxy.source + ")");
    }
    if (opt_.pageSize < 1 || opt_.pageSize > 500) throw Failure{"the page size must be 1 to 500"};
    if (opt_.outDir.empty()) throw Failure{"no output directory given"};
    for (const auto& t : opt_.types) {
      std::string name = t.rfind("zelvor_management_", 0) == 0 ? t.substr(18) : t;
      auto it =
          std::find_if(specs().begin(), specs().end(), [&](const KindSpec& s) { return s.name == name; });
      if (it == specs().end()) {
        std::string known;
        for (const auto& s : specs()) known += (known.empty() ? "" : ", ") + s.name;
        throw Failure{"unknown type \"" + t + "\" (known: " + known + ")"};
      }
    }
    for (const auto& s : specs()) {
      bool want = opt_.types.empty();
      for (const auto& t : opt_.types) want |= t == s.name || t == resourceType(s);
      if (want) selected_.push_back(&s);
    }
  }

  // Writes go to a new directory beside the target, which takes the
  // target's name only once everything is written: a failed export never
  // leaves a directory that looks complete.
  void prepareDirectory() {
    out_ = fs::absolute(pathOf(opt_.outDir)).lexically_normal();
    if (out_.filename().empty()) out_ = out_.parent_path();
    std::error_code ec;
    if (fs::exists(out_, ec)) {
      if (!fs::is_directory(out_, ec)) throw Failure{textOf(out_) + " exists and is not a directory"};
      if (!fs::is_empty(out_, ec))
        throw Failure{textOf(out_) + " exists and is not empty: give a new directory"};
    }
    std::string tmpl = textOf(out_.parent_path() / pathOf("." + textOf(out_.filename()) + ".partial-XXXXXX"));
#ifdef _WIN32
    stage_ = makeStageDirectory(tmpl);
#else
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
      throw Failure{"cannot create a directory beside " + textOf(out_) + ": " + std::strerror(errno)};
    stage_ = buf.data();
#endif
  }

#ifdef _WIN32
  // mkdtemp's work: the six X become characters that make a new name, and
  // the directory is made only if nothing had that name. (Its permissions
  // are the parent's, as for the directory it becomes.)
  fs::path makeStageDirectory(const std::string& tmpl) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 next((uint64_t{seed()} << 32) ^ seed() ^
                         static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      std::string name = tmpl.substr(0, tmpl.size() - 6);
      for (int k = 0; k < 6; ++k) name.push_back(kChars[next() % (sizeof kChars - 1)]);
      if (fs::create_directory(pathOf(name), ec)) return pathOf(name);
      if (ec) break;  // create_directory is false without an error only when the name exists
    }
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    throw Failure{"cannot create a directory beside " + textOf(out_) + ": " + ec.message()};
  }
#endif

  void connect() {
    doing_ = "logging in to " + opt_.server;
    api::ApiClientArgs args = args_;
    args.Server = opt_.server;
    args.Context = opt_.context;
    args.Port = opt_.port;
    args.ExpectedFingerprint = opt_.fingerprint;
    args.SessionName = opt_.sessionName;
    args.SessionDescription = opt_.sessionDescription;
    client_ = std::make_shared<api::ApiClient>(args);
    configured_.client = client_;
    // A read-only session: the server itself refuses any change made in it.
    auto [reply, err] = client_->Login(opt_.username, opt_.password, false, opt_.domain, /*readOnly=*/true);
    ++summary_->requests;
    if (err) {
      // The setting to mend, where the failure points at one.
      std::string fix;
      switch (err->setting) {
        case api::ApiError::Setting::Proxy:
          fix = "\n(check --proxy, ZELVOR_PROXY or HTTPS_PROXY)";
          break;
        case api::ApiError::Setting::CaCertificate:
          fix = "\n(check --ca-certificate or ZELVOR_CA_CERTIFICATE)";
          break;
        case api::ApiError::Setting::Fingerprint:
          fix = "\n(check --fingerprint or ZELVOR_FINGERPRINT)";
          break;
        case api::ApiError::Setting::None:
          break;
      }
      throw Failure{"cannot log in to " + opt_.server + " as " + opt_.username + ": " + trimmed(err->text) +
                    (err->detail.empty() ? "" : "\n" + trimmed(err->detail)) + fix};
    }
    if (!reply.Success)
      throw Failure{"cannot log in to " + opt_.server + " as " + opt_.username + ": " + reply.ErrorMsg};
    loggedIn_ = true;
  }

  // None: there was no session to close. LeftOpen: the logout failed or was refused, so the
  // session lasts until it expires.
  enum class Session { None, Closed, LeftOpen };

  // The session would otherwise stay open on the server until it expires,
  // so it is closed after an interruption too, within kLogoutGrace of it.
  Session logout(const zcommon::Cancellation& run) {
    if (!loggedIn_) return Session::None;
    // Cleared before the request, so that a failure inside it does not lead go's handler to send a
    // second one.
    loggedIn_ = false;
    std::optional<zcommon::Cancellation> grace;
    std::optional<zcommon::ScopedCancellation> scope;
    // The run's own cancellation is still in force and would end the logout call at once. A fresh
    // one with a deadline takes its place for this request only.
    if (run.cancelled()) {
      std::chrono::steady_clock::time_point at;
      {
        Interruption& i = interruption();
        std::lock_guard<std::mutex> lock(i.mu);
        at = i.interrupted ? i.at : std::chrono::steady_clock::now();
      }
      // The grace counts from the interruption and not from here: if the cancelled call took 300
      // ms to return, 700 ms remain for the logout.
      grace.emplace(at + kLogoutGrace);
      scope.emplace(&*grace);
    }
    auto [reply, err] = client_->ApiCall("logout", json::object(), client_->GetSessionID(), false, false);
    ++summary_->requests;
    return !err && reply.Success ? Session::Closed : Session::LeftOpen;
  }

  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // ---- paging ----

  void progress(const std::string& what, size_t done, long long total) {
    if (!opt_.progress) return;
    std::string line =
        "reading " + what + ": " + std::to_string(done) + (total >= 0 ? " of " + std::to_string(total) : "");
    std::string pad =
        progressLine_.size() > line.size() ? std::string(progressLine_.size() - line.size(), ' ') : "";
    std::fprintf(stderr, "\r%s%s", line.c_str(), pad.c_str());
    std::fflush(stderr);
    progressLine_ = line;
  }

  // Blanks the progress line so that later output starts clean. It then forgets the line, so a
  // second call, as after a late failure, prints nothing.
  void endProgress() {
    if (!opt_.progress || progressLine_.empty()) return;
    std::fprintf(stderr, "\r%s\r", std::string(progressLine_.size(), ' ').c_str());
    std::fflush(stderr);
    progressLine_.clear();
  }

  // Calls `each` for every object of a paged list, in the server's order,
  // holding one page at a time.
  void page(const std::string& command, json payload, const std::string& container, const std::string& level,
            const std::string& what, const std::function<void(const json&)>& each) {
    long long offset = 0, total = -1;
    size_t done = 0;
    doing_ = "reading " + what;
    for (;;) {
      if (const zcommon::Cancellation* c = zcommon::CurrentCancellation(); c && c->cancelled())
        throw Failure{"interrupted"};
      json request = payload;
      request["limit"] = opt_.pageSize;
      request["offset"] = offset;
      request["details-level"] = level;
      const std::string where = command + " (" + what + " from " + std::to_string(offset + 1) + ")";
      auto [reply, err] = client_->ApiCall(command, request, client_->GetSessionID(), false, false);
      ++summary_->requests;
      if (err) throw Failure{"reading " + what + ": " + where + " failed: " + trimmed(err->text)};
      if (!reply.Success) throw Failure{"reading " + what + ": " + where + " was refused: " + reply.ErrorMsg};
      const json* items = present(reply.data, container);
      const json* t = present(reply.data, "total");
      // A total beyond 64 bits is no total (it would wrap to another number).
      const std::optional<int64_t> listed =
          t && t->is_number_integer() ? zelvor::wholeNumberOf(*t) : std::nullopt;
      if (!items || !items->is_array() || !listed)
        throw Failure{"reading " + what + ": " + where + " answered no \"" + container +
                      "\" list with a \"total\""};
      const long long count = listed.value_or(0);
      if (total >= 0 && count != total)
        throw Failure{"reading " + what + ": the server's list changed while it was read (" +
                      std::to_string(total) + " objects, then " + std::to_string(count) +
                      "); run the export again"};
      total = count;
      for (const json& item : *items) {
        if (!item.is_object())
          throw Failure{"reading " + what + ": " + where + " answered an element that is not an object"};
        // A section of a rulebase holds its rules.
        if (const json* inner = present(item, "rulebase"); inner && inner->is_array()) {
          for (const json& rule : *inner)
            if (rule.is_object()) each(rule), ++done;
        } else {
          each(item);
          ++done;
        }
      }
      offset += static_cast<long long>(items->size());
      progress(what, done, total);
      if (items->empty() || offset >= total) break;
    }
    if (offset < total)
      throw Failure{"reading " + what + ": the server listed " + std::to_string(offset) + " of " +
                    std::to_string(total) + " objects; run the export again"};
  }

  // ---- one object ----

  static bool shipped(const json& o) {
    // What a server ships lives in its data domain: no administrator made
    // it and none may change it.
    const json* domain = present(o, "domain");
    return domain && text(*domain, "domain-type") == "data domain";
  }

  const Blank& blankOf(const KindSpec& spec, const SchemaMap& schema) {
    // Filled on the first object of a kind. Map entries stay where they are as others are added,
    // so the returned reference remains valid.
    auto [it, added] = blanks_.try_emplace(spec.name);
    if (added) {
      it->second.defaults = tfplugin::ApplyDefaults(schema, Value::Object({}));
      it->second.finalized = tfplugin::FinalizeState(schema, it->second.defaults, false);
    }
    return it->second;
  }

  std::string reference(const std::string& kind, const std::string& attr, const std::string& name) const {
    const std::set<std::string>* family = referenceFamily(kind, attr);
    if (!family) return "";
    // One entry is held per name, and the last object read under it wins. If that object's kind is
    // not in the family, the result is empty and the caller writes the plain name, which means the
    // same to the server.
    auto it = names_.find(name);
    if (it == names_.end() || !family->count(it->second.first)) return "";
    return it->second.second + ".name";
  }

  // The block that adopts `o`: the provider's own import of it, then every
  // attribute that differs from what a block that leaves it out plans.
  Record convert(const KindSpec& spec, const json& o, const std::string& importId) {
    const ObjectKind& kind = spec.kind();
    const tfplugin::Resource& res = provider_.resources.at(resourceType(spec));
    const SchemaMap& schema = res.schema;
    const std::string name = text(o, "name");
    auto fail = [&](const std::string& why) {
      return Failure{"cannot export " + resourceType(spec) + " \"" + name + "\" (" + importId + "): " + why};
    };

    // What `terraform import` stores: the import start over a state holding
    // the defaults, then the kind's read-back of the reply.
    const Blank& blank = blankOf(spec, schema);
    tfplugin::ResourceState rs(&schema, Value(), blank.defaults);
    tfplugin::ResourceResponse started{rs, {}};
    res.importer.start(tfplugin::CallContext(), tfplugin::ImportRequest{&configured_, importId}, started);
    if (const tfplugin::Diagnostic* e = started.diagnostics.firstError()) throw fail(e->text);
    const tfplugin::Diagnostics stored = zelvor::object::storeReply(kind, o, rs, client_.get());
    if (const tfplugin::Diagnostic* e = stored.firstError()) throw fail(e->text);
    if (rs.resourceId().empty()) throw fail("the server does not find it by its import id");
    std::map<std::string, Value> stateAttrs = tfplugin::FinalizeState(schema, rs.newState(), false).entries();
    stateAttrs["id"] = Value::String(rs.resourceId());
    const Value state = Value::Object(stateAttrs);
    const Value& defaults = blank.finalized;

    Record r;
    r.uid = text(o, "uid");
    const auto& notRead = res.importer.notRead;
    for (const auto& [attr, s] : schema) {
      const Value& v = field(state, attr);
      if (std::find(notRead.begin(), notRead.end(), attr) != notRead.end()) {
        if (attr == "position") continue;  // from the rule's place, below
        // The provider never reads it, so an import leaves the default; the
        // server's value is written and kept out of plans.
        // Compared through a reference of its own: clang 14 cannot capture
        // a structured binding in a lambda.
        const std::string& wanted = attr;
        auto f = std::find_if(kind.fields.begin(), kind.fields.end(),
                              [&](const auto& x) { return x.attr == wanted; });
        const json* raw = f == kind.fields.end() ? nullptr : present(o, f->key);
        if (!raw) continue;
        Value got;
        try {
          got = fromReply(*raw, s, attr);
        } catch (const NumberDoesNotFit& e) {
          throw fail(e.what());
        }
        if (got.isNull() || tfplugin::Equivalent(got, field(defaults, attr))) continue;
        r.config[attr] = prune(got, s);
        r.ignore.push_back(attr);
        r.comments.push_back(
            attr +
            ": as the server holds it; the provider does not read it back, so changes to it are ignored");
        continue;
      }
      if (attr == "groups" && spec.name != "package") {
        // Membership shows on both sides; it is declared once, by the
        // group's members, and ignored here.
        if (!v.elements().empty()) {
          r.ignore.push_back(attr);
          r.comments.push_back("member of " + listText(v.asStringList()) +
                               " (declared by the group's members)");
        }
        continue;
      }
      if (!tfplugin::Equivalent(v, field(defaults, attr))) r.config[attr] = prune(v, s);
    }

    // The plan of the block as written, against the imported state, must
    // change nothing; what it would change is named and ignored.
    std::map<std::string, Value> cfg = r.config;
    for (const auto& a : r.ignore) cfg[a] = field(state, a);
    if (spec.name == "access_rule") cfg["position"] = field(state, "position");
    tfplugin::Plan plan = tfplugin::PlanResource(res, state, complete(schema, cfg, true));
    std::set<std::string> changed;
    for (const auto& [attr, s] : schema)
      if (field(plan.planned, attr) != field(state, attr)) changed.insert(attr);
    for (const auto& p : plan.requiresReplace)
      if (!p.empty()) changed.insert(p.front().name);
    for (const auto& attr : changed) {
      if (std::find(r.ignore.begin(), r.ignore.end(), attr) != r.ignore.end() || attr == "position") continue;
      r.ignore.push_back(attr);
      r.comments.push_back(attr +
                           ": the provider would plan a change to it after the import (it does not read it "
                           "back as the server sends it), so changes to it are ignored");
    }
    return r;
  }

  void write(OutFile& out, const KindSpec& spec, const Record& r) {
    const SchemaMap& schema = provider_.resources.at(resourceType(spec)).schema;
    std::string block;
    for (const auto& c : r.comments) block += "# " + c + "\n";
    block += "resource \"" + resourceType(spec) + "\" \"" + r.ident + "\" {\n";
    Writer::RefFn ref = [&](const std::string& attr, const std::string& name) {
      return reference(spec.name, attr, name);
    };
    std::vector<std::pair<std::string, std::string>> extra;
    // The first rule of a layer goes to the top and each later one below the rule before it.
    // Naming the previous rule's id also makes Terraform handle the rules in that order.
    if (r.positioned)
      extra.emplace_back("position", r.positionBelow.empty() ? "{ top = \"top\" }"
                                                             : "{ below = " + r.positionBelow + ".id }");
    if (!r.dependsOn.empty()) extra.emplace_back("depends_on", "[" + r.dependsOn + "]");
    block += Writer::body(schema, r.config, {"layer", "name"}, ref, "  ", extra);
    std::vector<std::string> ignore = r.ignore;
    if (r.positioned) ignore.push_back("position");
    if (!ignore.empty()) {
      // Sorted first because unique removes only neighbouring duplicates; position, for one, may
      // have been added twice.
      std::sort(ignore.begin(), ignore.end());
      ignore.erase(std::unique(ignore.begin(), ignore.end()), ignore.end());
      std::string list;
      for (const auto& a : ignore) list += (list.empty() ? "" : ", ") + a;
      block += "\n  lifecycle {\n    ignore_changes = [" + list + "]\n  }\n";
    }
    block += "}\n\n";
    out << block;
  }

  void writeImport(const std::string& address, const std::string& id) {
    *imports_ << "import {\n  to = " + address + "\n  id = " + Quote(id) + "\n}\n\n";
    // An id holding a character a reviewer cannot see goes as printf's
    // format, in escapes, never raw.
    if (NeedsEscapes(id))
      *script_ << "adopt_printf " + ShellWord(address) + " " + ShellFormat(id) + "\n";
    else
      *script_ << "adopt " + ShellWord(address) + " " + ShellWord(id) + "\n";
    ++importCount_;
  }

  // Names are kept apart per kind only, since an address includes the type: a host and a network
  // may both be called web.
  std::string name(const KindSpec& spec, const std::string& objectName, const std::string& uid) {
    return Unique(Identifier(objectName, spec.name == "access_rule" ? "rule" : spec.name), uid,
                  taken_[spec.name]);
  }

  void header(OutFile& out, const KindSpec& spec) {
    std::string title = spec.plural;
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    out << "# " + title + " of " + opt_.server + ", written by zelvor-export " + ZELVOR_EXPORT_VERSION +
               ".\n";
    // Rules are read without the filter, so their file must not claim to be narrowed by it.
    if (!opt_.filter.empty() && spec.name != "access_rule")
      out << "# Only those the server finds for the search text " + Quote(opt_.filter) + ".\n";
    out << "\n";
  }

  void footer(OutFile& out, const KindSpec& spec, const std::vector<std::string>& leftOut) {
    if (leftOut.empty()) return;
    std::string line = "# Left out: " + std::to_string(leftOut.size()) + " of the " + spec.plural +
                       " that the server ships (its data domain; no administrator can change them):";
    out << line + "\n";
    std::string row = "#  ";
    for (size_t i = 0; i < leftOut.size(); ++i) {
      std::string item = " " + Quote(leftOut[i]) + (i + 1 < leftOut.size() ? "," : "");
      // Starts a new row when the next name, with its space and comma, would go past 100
      // characters.
      if (row.size() + item.size() > 100) {
        out << row + "\n";
        row = "#  ";
      }
      row += item;
    }
    out << row + "\n";
  }

  void exportKind(const KindSpec& spec) {
    OutFile out(stage_ / (spec.name + ".tf"));
    header(out, spec);
    std::vector<std::string> leftOut;
    // Groups name groups: they are written once all of them are known.
    const bool hold = spec.name == "group" || spec.name == "service_group";
    std::vector<Record> held;
    json payload = json::object();
    if (!opt_.filter.empty()) payload["filter"] = opt_.filter;
    page(spec.list, payload, "objects", "full", spec.plural, [&](const json& o) {
      const std::string uid = text(o, "uid"), objectName = text(o, "name");
      if (shipped(o)) {
        // A shipped object is listed in the footer and gets no entry in names_, so a group or rule
        // that names it writes a quoted name and not a reference to a block that does not exist.
        leftOut.push_back(objectName);
        return;
      }
      if (uid.empty())
        throw Failure{"reading " + spec.plural + ": " + spec.list + " answered an object without a uid"};
      if (!seenUids_.insert(uid).second)
        throw Failure{"reading " + spec.plural + ": " + spec.list + " listed \"" + objectName +
                      "\" twice (the list changed while it was read); run the export again"};
      // Threat indicators are imported by name, the other kinds handled here by uid.
      const std::string importId = spec.name == "threat_indicator" ? objectName : uid;
      Record r = convert(spec, o, importId);
      // The local name has to exist before the address, and the address before names_ and the
      // import are written.
      r.ident = name(spec, objectName, uid);
      r.address = resourceType(spec) + "." + r.ident;
      if (spec.referable) names_[objectName] = {spec.name, r.address};
      // Remembers which package brings each layer, so that exportRules can make the layer's rules
      // depend on it.
      if (spec.name == "package")
        if (const json* layers = present(o, "access-layers"); layers && layers->is_array())
          for (const json& l : *layers)
            if (!text(l, "name").empty()) layerPackage_[text(l, "name")] = r.address;
      writeImport(r.address, importId);
      // A group may list one that comes later in the server's order; writing it now would leave
      // that member as a plain name.
      if (hold)
        held.push_back(std::move(r));
      else
        write(out, spec, r);
      ++summary_->exported[spec.name];
    });
    // By now names_ holds every group of this kind, and the records are written in the order the
    // server listed them.
    for (const Record& r : held) write(out, spec, r);
    footer(out, spec, leftOut);
    summary_->leftOut[spec.name] = leftOut.size();
    // Closed explicitly, so that a failed last write ends the export.
    out.close();
  }

  void exportRules(const KindSpec& spec) {
    OutFile out(stage_ / (spec.name + ".tf"));
    header(out, spec);
    // Every access layer, shipped ones included: their rules are the
    // administrators' own.
    std::vector<std::string> layers;
    page("show-objects", json{{"type", "access-layer"}}, "objects", "standard", "access layers",
         [&](const json& l) { layers.push_back(text(l, "name")); });
    for (const std::string& layer : layers) {
      // Rules are requested by their layer's name, so a layer without one cannot be read.
      if (layer.empty()) continue;
      out << "# Layer " + Quote(layer) + ", in the server's order: each rule below the one before it.\n\n";
      // Starts empty for each layer, so its first rule is placed at the top and not below a rule
      // of another layer.
      std::string previous;
      page(spec.list, json{{"name", layer}}, "rulebase", "full", "access rules of " + Quote(layer),
           [&](const json& o) {
             const std::string uid = text(o, "uid"), objectName = text(o, "name");
             if (uid.empty())
               throw Failure{"reading the rules of " + Quote(layer) + ": a rule without a uid"};
             if (!seenUids_.insert(uid).second)
               throw Failure{"reading the rules of " + Quote(layer) +
                             ": a rule listed twice (the rulebase changed while it "
                             "was read); run the export again"};
             // A rule is found only within its layer, so the id joins both: layer Network and uid
             // 42 give Network/42.
             const std::string importId = layer + "/" + uid;
             Record r = convert(spec, o, importId);
             r.ident = name(spec, objectName, uid);
             r.address = resourceType(spec) + "." + r.ident;
             r.positioned = true;
             r.positionBelow = previous;
             // Stays empty when packages were not selected or the layer belongs to none of those
             // exported.
             if (auto it = layerPackage_.find(layer); it != layerPackage_.end()) r.dependsOn = it->second;
             writeImport(r.address, importId);
             write(out, spec, r);
             // Set after the rule is written, so the next one is placed below it.
             previous = r.address;
             ++summary_->exported[spec.name];
           });
    }
    out.close();
  }

  void exportAll() {
    imports_ = std::make_unique<OutFile>(stage_ / "imports.tf");
    *imports_
        << "# Adopts every object of the configuration (Terraform 1.5 or later, OpenTofu). Once `terraform\n"
           "# apply` has imported them this file may be removed. With an older Terraform remove it and run\n"
           "# import.sh instead.\n\n";
    script_ = std::make_unique<OutFile>(stage_ / "import.sh");
    *script_ << "#!/bin/sh\n"
                "# For Terraform older than 1.5, which has no import blocks: remove imports.tf, run\n"
                "# `terraform init`, then this script in the same directory. An object already in the\n"
                "# state is skipped, so the script may be run again after a failure.\n"
                "# TERRAFORM names another CLI (e.g. TERRAFORM=tofu).\n"
                "set -eu\n"
                "tf=${TERRAFORM:-terraform}\n"
                "adopt() {\n"
                "  if \"$tf\" state show -- \"$1\" >/dev/null 2>&1; then return 0; fi\n"
                "  \"$tf\" import -input=false -- \"$1\" \"$2\"\n"
                "}\n"
                "# An id given as printf's format: its invisible characters are written as escapes.\n"
                "adopt_printf() {\n"
                "  id=$(printf \"$2\"; printf .)\n"
                "  adopt \"$1\" \"${id%.}\"\n"
                "}\n";
    for (const KindSpec* spec : selected_) {
      if (spec->name == "access_rule")
        exportRules(*spec);
      else
        exportKind(*spec);
    }
    endProgress();
    imports_->close();
    script_->close();
    // Windows has no execute bit: a shell there runs the script by its name.
#ifndef _WIN32
    ::chmod((stage_ / "import.sh").c_str(), 0755);
#endif
  }

  void finish() {
    OutFile p(stage_ / "provider.tf");
    p << "# Written by zelvor-export " + std::string(ZELVOR_EXPORT_VERSION) + " from " + opt_.server +
             ".\n"
             "terraform {\n"
             "  required_providers {\n"
             "    zelvor = {\n"
             "      source  = \"zelvor/zelvor\"\n"
             "      version = \"" ZELVOR_EXPORT_VERSION
             "\"\n"
             "    }\n"
             "  }\n"
             "}\n\n"
             "provider \"zelvor\" {\n"
             "  # server, username and password from ZELVOR_SERVER, ZELVOR_USERNAME and ZELVOR_PASSWORD\n"
             "  # (exported from " +
             opt_.server + ").\n" +
             // Where the objects live goes with them: another port or domain
             // would not hold them.
             (opt_.port != 443 ? "  port   = " + std::to_string(opt_.port) + "\n" : "") +
             (opt_.domain.empty() ? "" : "  domain = " + Quote(opt_.domain) + "\n") + "}\n";
    p.close();
    // The pin this export checked goes with the configuration, so that
    // Terraform's first run there trusts the same chain and no other.
    if (const std::string fp = client_->GetFingerprint(); !fp.empty()) {
      OutFile pins(stage_ / "fingerprints.json");
      pins << json{{client_->GetPinKey(), fp}}.dump();
      pins.close();
    }
    std::error_code ec;
    if (fs::exists(out_, ec)) fs::remove(out_, ec);  // empty, checked at the start
#ifdef _WIN32
    fs::rename(stage_, out_, ec);
    if (ec) throw Failure{"cannot move the written files to " + textOf(out_) + ": " + ec.message()};
#else
    if (::rename(stage_.c_str(), out_.c_str()) != 0)
      throw Failure{"cannot move the written files to " + textOf(out_) + ": " + std::strerror(errno)};
    ::chmod(out_.c_str(), 0755);
#endif
  }
};

}  // namespace

const std::vector<std::string>& KindNames() {
  // Built once on first use, in the order in which the kinds are read.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& s : specs()) n.push_back(s.name);
    return n;
  }();
  return names;
}

// Returns nothing on success and otherwise the message for the user. No Failure or standard
// exception leaves this function. After a failure the summary still holds what was counted up to
// then.
std::optional<std::string> Export(const Options& options, Summary* summary) {
  Summary local;
  if (!summary) summary = &local;
  try {
    Run(options, summary).go();
  } catch (const Failure& f) {
    return f.text;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void Interrupt() {
  Interruption& i = interruption();
  std::lock_guard<std::mutex> lock(i.mu);
  // Only the first call sets the time, so interrupting again does not lengthen the logout's grace.
  if (!i.interrupted) {
    i.interrupted = true;
    i.at = std::chrono::steady_clock::now();
  }
  // Cancelled while the lock is held, so the running export cannot unregister and destroy the
  // object in the middle of the call. Between exports there is nothing to cancel, and only the
  // flag remains.
  if (i.running) i.running->cancel("interrupted");
}

}  // namespace zexport
