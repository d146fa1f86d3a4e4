// zelvor_physical_interface: the settings of one physical interface of an
// appliance. The interface exists before and after the resource: create and
// update both post "set-physical-interface", destroying it only forgets it.
//
// A setting left out of the configuration is left to the appliance: string
// settings default to the marker "Not-Configured", and the marker, an empty
// `comments` or an int 0 never plan a change, so they are never sent, while
// every read stores what the appliance has.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelvor/appliance_resource.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor {

namespace {

using api::json;
using tfplugin::AttrKind;
using tfplugin::Error;
using tfplugin::ResourceState;
using tfplugin::Value;

constexpr const char* kMarker = "Not-Configured";

// Which planned values stand for "not configured".
enum class Unset { None, Marker, Empty, Zero };

// A setting of the table: the attribute (with its schema, from its kind,
// its unset form and its description), its API key, and when it goes into
// the "set-physical-interface" payload, on create and update alike: WhenSet
// whenever it holds a non-zero value, changed or not; EveryTime whenever the
// configuration gives it, false included; WhenChanged when the plan changes
// it; Never for the addresses and mask lengths, which create sends when set
// and update sends in pairs.
Field setting(const char* attr, const char* key, AttrKind kind, Unset unset, OnUpdate send,
              const char* description);

const std::vector<Field> kSettings = {
    setting("name", "name", AttrKind::String, Unset::None, OnUpdate::WhenSet,
            "The interface's name on the appliance, such as eth1."),
    setting("auto_negotiation", "auto-negotiation", AttrKind::String, Unset::Marker, OnUpdate::WhenChanged,
            "Activating auto_negotiation will skip the speed and duplex configuration"),
    setting("comments", "comments", AttrKind::String, Unset::Empty, OnUpdate::WhenSet,
            "Comments on the interface."),
    setting("duplex", "duplex", AttrKind::String, Unset::Marker, OnUpdate::WhenChanged,
            "Duplex is not relevant when 'auto_negotiation' is enabled."),
    setting("enabled", "enabled", AttrKind::Bool, Unset::None, OnUpdate::EveryTime,
            "Whether the interface is up."),
    setting("ipv4_address", "ipv4-address", AttrKind::String, Unset::Marker, OnUpdate::Never,
            "The interface's IPv4 address; set with ipv4_mask_length."),
    setting("ipv4_mask_length", "ipv4-mask-length", AttrKind::Int, Unset::Zero, OnUpdate::Never,
            "The IPv4 address's mask length (1-32)."),
    setting("ipv6_address", "ipv6-address", AttrKind::String, Unset::Marker, OnUpdate::Never,
            "The interface's IPv6 address; set with ipv6_mask_length."),
    setting("ipv6_mask_length", "ipv6-mask-length", AttrKind::Int, Unset::Zero, OnUpdate::Never,
            "The IPv6 address's prefix length (1-128)."),
    setting(
        "ipv6_autoconfig", "ipv6-autoconfig", AttrKind::String, Unset::Marker, OnUpdate::WhenChanged,
        "IPv6 stateless address autoconfiguration, as the appliance names its setting (for example \"on\" or "
        "\"off\")."),
    setting("mac_addr", "mac-addr", AttrKind::String, Unset::Marker, OnUpdate::WhenChanged,
            "The interface's MAC address."),
    setting("monitor_mode", "monitor-mode", AttrKind::String, Unset::Marker, OnUpdate::WhenChanged,
            "Monitor mode: the interface only listens to mirrored traffic (for example \"on\" or \"off\")."),
    setting("mtu", "mtu", AttrKind::Int, Unset::Zero, OnUpdate::WhenChanged, "The interface's MTU in bytes."),
    setting("rx_ringsize", "rx-ringsize", AttrKind::String, Unset::Marker, OnUpdate::WhenChanged,
            "The size of the interface's receive ring buffer."),
    setting("speed", "speed", AttrKind::String, Unset::Marker, OnUpdate::WhenChanged,
            "Speed is not relevant when 'auto_negotiation' is enabled"),
    setting("tx_ringsize", "tx-ringsize", AttrKind::String, Unset::Marker, OnUpdate::WhenChanged,
            "The size of the interface's transmit ring buffer."),
};

// An address and its mask length travel together on update: the appliance
// takes them as one setting.
struct AddressPair {
  const Field& address;
  const Field& maskLength;
};

const Field& settingOf(const std::string& attr) {
  for (const Field& s : kSettings)
    if (attr == s.attr) return s;
  throw std::logic_error("no interface setting " + attr);
}

const AddressPair kAddressPairs[] = {
    {settingOf("ipv6_address"), settingOf("ipv6_mask_length")},
    {settingOf("ipv4_address"), settingOf("ipv4_mask_length")},
};

void put(const ResourceState& d, const Field& s, json& payload) {
  payload[s.key] = toJson(d.valueOf(s.attr), s.schema.kind);
}

// A changed value is kept out of the plan when it is the unset text (the
// framework's text form: an int reads "0") or equals the old one.
tfplugin::DiffSuppressFunc keepUnless(std::string unsetText) {
  return [unsetText](const std::string&, const std::string& oldValue, const std::string& newValue,
                     const ResourceState&) { return newValue == unsetText || newValue == oldValue; };
}

// Address syntax and mask lengths are checked while Terraform plans, so a
// mistyped address fails before anything reaches the appliance. The marker
// passes: it means "not configured".
tfplugin::ValidateFunc checkOf(const std::string& attr) {
  if (attr == "ipv4_address") return ipv4Address({kMarker});
  if (attr == "ipv6_address") return ipv6Address({kMarker});
  if (attr == "ipv4_mask_length") return maskLength4();
  if (attr == "ipv6_mask_length") return maskLength6();
  return nullptr;
}

Field setting(const char* attr, const char* key, AttrKind kind, Unset unset, OnUpdate send,
              const char* description) {
  tfplugin::Schema out =
      attribute(kind, std::string(attr) == "name" ? Given::Required : Given::Optional, description);
  switch (unset) {
    case Unset::Marker:
      out.defaultValue = Value::String(kMarker);
      out.diffSuppress = keepUnless(kMarker);
      break;
    case Unset::Empty:
      out.diffSuppress = keepUnless("");
      break;
    case Unset::Zero:
      out.diffSuppress = keepUnless("0");
      break;
    case Unset::None:
      break;
  }
  // Left out of the configuration, `enabled` keeps what the appliance
  // reported instead of planning its removal on every run.
  if (std::string(attr) == "enabled") out.computed = true;
  out.validate = checkOf(attr);
  return Field{.attr = attr, .key = key, .schema = std::move(out), .update = send};
}

// What an integer setting reads from a reply: a JSON integer, or a decimal
// text as the appliance answers numbers. Nothing for anything else (the
// attribute keeps what it held); a number beyond 64 bits is an error.
struct Integer {
  std::optional<int64_t> value;
  bool outOfRange = false;
};
Integer integerOf(const json& v) {
  if (v.is_number_integer()) {  // signed or unsigned
    if (auto n = wholeNumberOf(v)) return {*n};
    return {std::nullopt, true};
  }
  // A fraction is no setting's value, as before; beyond 64 bits it is wrong.
  if (v.is_number_float()) return {std::nullopt, !wholeNumberOf(v)};
  if (!v.is_string()) return {};
  const std::string& t = v.get_ref<const std::string&>();
  int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || r.ptr != t.data() + t.size()) return {};
  if (r.ec == std::errc::result_out_of_range) return {std::nullopt, true};
  if (r.ec != std::errc()) return {};
  return {n};
}

// A reply value as the attribute's kind holds it. The appliance answers flags
// as JSON bools and numbers as decimal texts; string settings take a bool as
// "true" / "false" and a number as its decimal text. Anything else (an
// object, a text that spells no integer) is no value: the attribute keeps
// what it held. An integer beyond 64 bits is the error.
std::optional<Value> fromReply(const json& v, const Field& s, std::optional<tfplugin::Error>& failed) {
  switch (s.schema.kind) {
    case AttrKind::String:
      if (v.is_string()) return Value::String(v.get<std::string>());
      if (v.is_boolean()) return Value::String(v.get<bool>() ? "true" : "false");
      if (v.is_number_integer()) return Value::String(v.dump());
      return std::nullopt;
    case AttrKind::Bool:
      if (v.is_boolean()) return Value::Bool(v.get<bool>());
      if (v == "true" || v == "false") return Value::Bool(v == "true");
      return std::nullopt;
    case AttrKind::Int: {
      const Integer n = integerOf(v);
      if (n.outOfRange && !failed) failed = numberDoesNotFit(s.attr, v);
      if (n.value) return Value::Number(*n.value);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void readPhysicalInterface(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  ResourceState& d = resp.state;
  std::optional<tfplugin::Error> failed;
  appliance::show(ctx, req, resp, "show-physical-interface", json{{"name", d.valueOf("name").asString()}},
                  [&](const json& data) {
                    for (const Field& s : kSettings) {
                      const json* v = present(data, s.key);
                      if (v == nullptr) continue;
                      if (std::optional<Value> value = fromReply(*v, s, failed)) d.store(s.attr, *value);
                    }
                  });
  if (failed) resp.diagnostics.add(std::move(*failed));
}

void setPhysicalInterface(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp,
                          const json& payload, bool create) {
  json reply;
  if (!appliance::send(ctx, req, resp.diagnostics, "set-physical-interface", payload, &reply)) return;
  if (create) {
    appliance::setIdFromName(resp, "set-physical-interface", reply, payload);
    if (resp.diagnostics.hasError()) return;
  }
  readPhysicalInterface(ctx, req, resp);
}

void createPhysicalInterface(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  const ResourceState& d = resp.state;
  json payload = physicalInterfaceParseSchemaToMap(d);
  for (const Field& s : kSettings)
    if (s.update == OnUpdate::Never && d.valueIfSet(s.attr).second) put(d, s, payload);
  setPhysicalInterface(ctx, req, resp, payload, true);
}

void updatePhysicalInterface(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  const ResourceState& d = resp.state;
  json payload = physicalInterfaceParseSchemaToMap(d);
  for (const AddressPair& p : kAddressPairs) {
    if (!d.changed(p.address.attr) && !d.changed(p.maskLength.attr)) continue;
    put(d, p.address, payload);
    put(d, p.maskLength, payload);
  }
  setPhysicalInterface(ctx, req, resp, payload, false);
}

}  // namespace

json physicalInterfaceParseSchemaToMap(const ResourceState& d) {
  json payload = json::object();
  for (const Field& s : kSettings) {
    bool send = false;
    switch (s.update) {
      case OnUpdate::WhenSet:
        send = d.valueIfSet(s.attr).second;
        break;
      case OnUpdate::EveryTime:
        send = d.valueIfPresent(s.attr).second;
        break;
      case OnUpdate::WhenChanged:
        send = d.changed(s.attr);
        break;
      case OnUpdate::WhenChangedAndSet:
      case OnUpdate::Never:
        break;  // the addresses: added by create and update
    }
    if (send) put(d, s, payload);
  }
  return payload;
}

tfplugin::Resource resourcePhysicalInterface() {
  tfplugin::SchemaMap schema;
  for (const Field& s : kSettings) schema.emplace(s.attr, s.schema);
  return appliance::resource({
      .description = "The settings of one physical interface of an appliance (addresses, speed, MTU, ...). "
                     "The interface exists before and after the resource: destroying it only forgets it.",
      .schema = std::move(schema),
      .create = createPhysicalInterface,
      .read = readPhysicalInterface,
      .update = updatePhysicalInterface,
  });
}

}  // namespace zelvor
