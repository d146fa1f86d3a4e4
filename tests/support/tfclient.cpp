// The client: launch, handshake, mutual TLS, protocol-5 calls, and the
// Terraform-level sequences built on them.
#include "tfclient.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "grpc_broker.grpc.pb.h"
#include "grpc_controller.grpc.pb.h"
#include "grpc_stdio.grpc.pb.h"
#include "health.grpc.pb.h"
#include "internal.h"
#include "tfplugin/codec.h"
#include "tfplugin5.grpc.pb.h"

// The process environment of POSIX, an array of "NAME=value" strings ended by a null pointer.
// buildEnv() copies it when the options ask for inheritance.
extern char** environ;

namespace tfclient {

namespace pb = ::tfplugin5;

// buildEnv() sets this pair unless LaunchOptions::magicCookie is off, which is how a test sees a
// plug-in started by hand.
const char* const kMagicCookieKey = "TF_PLUGIN_MAGIC_COOKIE";
const char* const kMagicCookieValue = "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2";

// ---------------------------------------------------------------- Outcome

bool Outcome::hasErrors() const {
  // Anything but a warning counts as an error, so a severity the wire code could not recognise
  // (Invalid) also fails the outcome.
  for (const auto& d : diagnostics)
    if (d.severity != Diagnostic::Severity::Warning) return true;
  return false;
}

// There are two ways to fail: `failure` holds what this client found wrong (transport, encoding, a
// broken rule), while diagnostics come from the provider. Warnings alone leave the outcome ok.
bool Outcome::ok() const { return failure.empty() && !hasErrors(); }

// Searches the provider's diagnostics, warnings included, but not `failure`. The match is
// case-sensitive.
bool Outcome::mentions(const std::string& text) const {
  for (const auto& d : diagnostics)
    if (d.summary.find(text) != std::string::npos || d.detail.find(text) != std::string::npos) return true;
  return false;
}

// One line per problem, with the client's own failure first. An error with summary "bad size",
// detail "too big" and attribute "disk.0.size" prints as "error: bad size -- too big
// [disk.0.size]". An outcome with nothing to report prints "ok".
std::string Outcome::message() const {
  std::string out;
  if (!failure.empty()) out += "failure: " + failure + "\n";
  for (const auto& d : diagnostics) {
    out += d.severity == Diagnostic::Severity::Warning ? "warning: " : "error: ";
    out += d.summary;
    if (!d.detail.empty()) out += " -- " + d.detail;
    if (!d.attribute.empty()) out += " [" + d.attribute + "]";
    out += "\n";
  }
  return out.empty() ? "ok\n" : out;
}

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) { return out << outcome.message(); }

// ---------------------------------------------------------------- wire helpers

namespace {

// Joins the steps with dots: attribute "disk", integer key 0, attribute "size" become
// "disk.0.size". A step with no selector set shows as "?", so the path keeps its length. String
// keys are not quoted, so a key that contains a dot looks like two steps.
std::string pathText(const pb::AttributePath& path) {
  std::string out;
  for (const auto& step : path.steps()) {
    if (!out.empty()) out += ".";
    switch (step.selector_case()) {
      case pb::AttributePath::Step::kAttributeName:
        out += step.attribute_name();
        break;
      case pb::AttributePath::Step::kElementKeyString:
        out += step.element_key_string();
        break;
      case pb::AttributePath::Step::kElementKeyInt:
        out += std::to_string(step.element_key_int());
        break;
      default:
        out += "?";
        break;
    }
  }
  return out;
}

template <class Repeated>
void takeDiagnostics(const Repeated& in, Outcome* out) {
  // Appends to what is already in `out`, keeping the provider's order. A severity outside the two
  // known values becomes Invalid rather than being dropped, and hasErrors() then counts it.
  for (const auto& d : in) {
    Diagnostic x;
    switch (d.severity()) {
      case pb::Diagnostic::WARNING:
        x.severity = Diagnostic::Severity::Warning;
        break;
      case pb::Diagnostic::ERROR:
        x.severity = Diagnostic::Severity::Error;
        break;
      default:
        x.severity = Diagnostic::Severity::Invalid;
        break;
    }
    x.summary = d.summary();
    x.detail = d.detail();
    if (d.has_attribute()) x.attribute = pathText(d.attribute());
    out->diagnostics.push_back(std::move(x));
  }
}

// Whose schema types a protocol-level call's values.
enum class Scope { Provider, Resource, DataSource };

// For calls whose reply carries nothing but diagnostics.
constexpr auto ignoreReply = [](const auto&, const Type&, const ProviderSchema&, Outcome&) {};

// Adds to an earlier failure instead of replacing it, so one outcome can report several broken
// checks, as in "a; b".
void addFailure(Outcome* out, const std::string& text) {
  if (!out->failure.empty()) out->failure += "; ";
  out->failure += text;
}

// Turns an encoding exception into a failure on `res` and returns false, so that the caller can
// leave before the RPC is sent. `what` names the message field or value in that text.
bool encode(const Value& v, const Type& t, pb::DynamicValue* out, Outcome* res, const char* what) {
  try {
    out->set_msgpack(tfplugin::EncodeMsgpack(v, t));
    return true;
  } catch (const std::exception& e) {
    addFailure(res, std::string("cannot encode ") + what + ": " + e.what());
    return false;
  }
}

// The `fill` of a call whose request's one value is `config`.
auto configIs(const Value& config, const char* what) {
  // `config` is captured by reference, so the returned function must not outlive the caller's
  // value. The uses here hand it straight to Impl::call(), which finishes before the value goes
  // away.
  return [&config, what](auto& req, const Type& t, Outcome& out) {
    return encode(config, t, req.mutable_config(), &out, what);
  };
}

// A reply's value: msgpack when given, else JSON; an absent DynamicValue is
// null.
Value decode(const pb::DynamicValue& dv, const Type& t, Outcome* res, const char* what) {
  // A decoding error becomes a failure on `res` and the value is null. A null result alone
  // therefore does not tell an absent value from an unreadable one; check the outcome as well.
  try {
    if (!dv.msgpack().empty()) return tfplugin::DecodeMsgpack(dv.msgpack(), t);
    if (!dv.json().empty()) return tfplugin::DecodeJson(dv.json(), t);
    return Value::Null();
  } catch (const std::exception& e) {
    addFailure(res, std::string("cannot decode ") + what + ": " + e.what());
    return Value::Null();
  }
}

// Keeps the type both as the provider's JSON text, which DescribeSchema() prints, and parsed. A
// type that does not parse is noted in `failure` and the attribute is still returned, so one pass
// over the schema collects the bad types together.
Attribute attributeFrom(const pb::Schema::Attribute& a, std::string* failure) {
  Attribute out;
  out.typeJson = a.type();
  try {
    out.type = tfplugin::ParseTypeJson(a.type());
  } catch (const std::exception& e) {
    *failure += "attribute " + a.name() + ": bad type " + a.type() + ": " + e.what() + "; ";
  }
  out.description = a.description();
  out.required = a.required();
  out.optional = a.optional();
  out.computed = a.computed();
  out.sensitive = a.sensitive();
  return out;
}

// Recurses through nested blocks and passes the same `failure` text down, so a bad type deep
// inside still reaches fetchSchema().
Block blockFrom(const pb::Schema::Block& b, std::string* failure) {
  Block out;
  out.description = b.description();
  for (const auto& a : b.attributes()) out.attributes.emplace(a.name(), attributeFrom(a, failure));
  for (const auto& nb : b.block_types()) {
    NestedBlock n;
    // The wire number is cast straight across, so NestedBlock::Nesting must use the same numbers
    // as the protocol's enum.
    n.nesting = NestedBlock::Nesting(int(nb.nesting()));
    n.block = std::make_shared<Block>(blockFrom(nb.block(), failure));
    n.minItems = nb.min_items();
    n.maxItems = nb.max_items();
    out.blocks.emplace(nb.type_name(), std::move(n));
  }
  return out;
}

SchemaInfo schemaFrom(const pb::Schema& s, std::string* failure) {
  SchemaInfo out;
  out.version = s.version();
  out.block = blockFrom(s.block(), failure);
  return out;
}

// Builds the child's environment in layers, where a later layer overrides an earlier one:
// inherited variables, removals, the launcher's variables, then the test's own. The map leaves one
// entry per name.
std::vector<std::string> buildEnv(const LaunchOptions& o, const std::string& clientCertPem) {
  std::map<std::string, std::string> vars;
  if (o.inheritEnv) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      // Splits at the first '=', so a value may itself contain that character: "A=b=c" gives name
      // "A" and value "b=c".
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& name : o.unsetEnv) vars.erase(name);
  // Whatever this process inherited, the launcher's own variables are ours.
  vars.erase(kMagicCookieKey);
  // Erased even when this run sends no certificate. One inherited from an outer launcher would
  // otherwise make the plug-in believe that this client wants mutual TLS.
  vars.erase("PLUGIN_CLIENT_CERT");
  if (o.magicCookie) vars[kMagicCookieKey] = kMagicCookieValue;
  vars["PLUGIN_MIN_PORT"] = std::to_string(o.minPort);
  vars["PLUGIN_MAX_PORT"] = std::to_string(o.maxPort);
  vars["PLUGIN_PROTOCOL_VERSIONS"] = o.protocolVersions;
  if (!clientCertPem.empty()) vars["PLUGIN_CLIENT_CERT"] = clientCertPem;
  // Applied last, so a test can override even the launcher's variables set above.
  for (const auto& [k, v] : o.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Cuts the first field off `rest` and returns it. From "unix|/tmp/p|grpc" it returns "unix" and
// leaves "/tmp/p|grpc". With no bar left it returns the remainder and empties `rest`, which ends
// the caller's loop.
std::string splitField(std::string& rest) {
  auto bar = rest.find('|');
  std::string field = rest.substr(0, bar);
  rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
  return field;
}

// Fills `h` as it goes, so after a failure it still holds the raw line and the fields read up to
// that point. Only a true result means that the fields have passed the checks.
bool parseHandshake(const std::string& line, Handshake* h, std::string* error) {
  h->line = line;
  std::string rest = line;
  std::vector<std::string> fields;
  while (!rest.empty()) fields.push_back(splitField(rest));
  // The loop stops when nothing is left, so an empty last field is not counted:
  // "1|5|unix|/tmp/p|grpc|" gives five fields, and the same line with a certificate gives six.
  // Both forms are valid.
  if (fields.size() < 5 || fields.size() > 6) {
    *error = "handshake line has " + std::to_string(fields.size()) + " fields: " + line;
    return false;
  }
  // std::stoi throws both for text that is not a number and for a number out of range; either one
  // lands in the same error.
  try {
    h->coreVersion = std::stoi(fields[0]);
    h->protocolVersion = std::stoi(fields[1]);
  } catch (...) {
    *error = "handshake line has no version numbers: " + line;
    return false;
  }
  h->network = fields[2];
  h->address = fields[3];
  h->protocol = fields[4];
  if (h->coreVersion != 1) {
    *error = "unsupported launcher core version " + fields[0];
    return false;
  }
  if (h->network != "unix" && h->network != "tcp") {
    *error = "unsupported network " + h->network;
    return false;
  }
  if (h->protocol != "grpc") {
    *error = "plug-in speaks " + h->protocol + ", not grpc";
    return false;
  }
  // With no certificate serverCertDer stays empty. start() relies on that to compare what the
  // plug-in serves with what was asked for.
  if (fields.size() == 6 && !fields[5].empty()) {
    if (!internal::DecodeBase64(fields[5], &h->serverCertDer) || h->serverCertDer.empty()) {
      *error = "handshake certificate is not base64";
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Client

struct Client::Impl {
  // Copied at start(), because later calls still need the timeout, the socket root, the Terraform
  // version and the capability flag.
  LaunchOptions options;
  // Declared before the channel and the stub, so it is destroyed after them: members go in reverse
  // order.
  internal::Process process;
  // Set by the first start() and never cleared, so one Client launches at most one plug-in, even
  // when that launch failed.
  bool started = false;
  Handshake handshake;
  Identity identity;
  std::string serverPem;
  std::shared_ptr<grpc::Channel> channel;
  // Set only after a successful health check and reset by stop(). rpc() reads a null stub as "not
  // running".
  std::unique_ptr<pb::Provider::Stub> provider;

  // The two streams the launcher opens on connecting and holds until it
  // closes its connection: the broker's and the plug-in's stdio. Each is
  // read on its own thread until it ends.
  struct HeldStreams {
    // The contexts live here rather than on the reader threads' stacks, so that closeHeldStreams()
    // can cancel them from outside while a reader is blocked.
    grpc::ClientContext broker, stdio;
    std::thread brokerReader, stdioReader;
  };
  std::unique_ptr<HeldStreams> held;

  // A joinable std::thread that is destroyed ends the process, so the readers have to be joined
  // even when stop() was never called.
  ~Impl() { closeHeldStreams(); }

  // Each reader gets a raw pointer to the HeldStreams object, which stays at one heap address
  // until both threads are joined. Each also shares ownership of its stub, so the stub lives as
  // long as the thread uses it.
  void openHeldStreams() {
    held = std::make_unique<HeldStreams>();
    std::shared_ptr<plugin::GRPCBroker::Stub> broker = plugin::GRPCBroker::NewStub(channel);
    std::shared_ptr<plugin::GRPCStdio::Stub> stdio = plugin::GRPCStdio::NewStub(channel);
    held->brokerReader = std::thread([h = held.get(), broker] {
      auto rw = broker->StartStream(&h->broker);
      plugin::ConnInfo info;
      // What arrives is discarded. Reading keeps the stream open, and the loop ends when the
      // plug-in closes it or the context is cancelled.
      while (rw->Read(&info)) {
      }
      rw->Finish();
    });
    held->stdioReader = std::thread([h = held.get(), stdio] {
      plugin::Empty none;
      auto r = stdio->StreamStdio(&h->stdio, none);
      plugin::StdioData data;
      while (r->Read(&data)) {
      }
      r->Finish();
    });
  }
  // What closing the launcher's connection does to them.
  void closeHeldStreams() {
    if (!held) return;
    // Cancel both before joining either: the readers block in Read() and would otherwise wait
    // until the plug-in ended the streams. The object is freed last, because the threads use its
    // contexts until they return.
    held->broker.TryCancel();
    held->stdio.TryCancel();
    held->brokerReader.join();
    held->stdioReader.join();
    held.reset();
  }

  // Guards `schema` and is held across the fetch, so threads that ask at the same time wait for
  // one request instead of each sending their own. It is not recursive: code that runs under it
  // must not call getSchema() or cachedSchema().
  std::mutex schemaMu;
  std::shared_ptr<const ProviderSchema> schema;  // set once, never changed after

  ProviderSchema fetchSchema();  // with schemaMu held
  std::shared_ptr<const ProviderSchema> cachedSchema();

  std::string target() const {
    // For a socket the root is put in front of the plug-in's own path: root "/r" and address
    // "/tmp/p" give "unix:/r/tmp/p". A tcp address is used as announced.
    return handshake.network == "unix" ? "unix:" + options.socketRoot + handshake.address : handshake.address;
  }

  // Builds a channel but does not wait for a connection: gRPC connects on first use, so a refused
  // certificate shows up in the first call made on it. Without an `id` the TLS channel offers no
  // client certificate, which probe() uses to test refusal.
  std::shared_ptr<grpc::Channel> connect(const std::optional<Identity>& id, bool tls) const {
    grpc::ChannelArguments args;
    // Terraform lets plans and states be large.
    args.SetMaxReceiveMessageSize(256 << 20);
    // 256 << 20 is 268435456 bytes, or 256 MiB, in each direction.
    args.SetMaxSendMessageSize(256 << 20);
    // Each connection is its own, so that probes never ride on the main one.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    if (!tls) return grpc::CreateCustomChannel(target(), grpc::InsecureChannelCredentials(), args);
    grpc::SslCredentialsOptions ssl;
    // The one certificate the handshake named is the only trust anchor.
    ssl.pem_root_certs = serverPem;
    if (id) {
      ssl.pem_private_key = id->keyPem;
      ssl.pem_cert_chain = id->certPem;
    }
    // The name check runs against this name instead of the target, because a socket path is not a
    // host name that a certificate could carry.
    args.SetSslTargetNameOverride("localhost");
    return grpc::CreateCustomChannel(target(), grpc::SslCredentials(ssl), args);
  }

  void deadline(grpc::ClientContext* ctx, std::chrono::milliseconds d) const {
    // gRPC takes an absolute point in time, so the limit starts to run here and covers connecting
    // as well as the call.
    ctx->set_deadline(std::chrono::system_clock::now() + d);
  }
  void deadline(grpc::ClientContext* ctx) const { deadline(ctx, options.callTimeout); }

  // Health check over `ch`; with mutual TLS also checks that the peer's
  // certificate is exactly the one the handshake named.
  Outcome health(const std::shared_ptr<grpc::Channel>& ch, std::chrono::milliseconds timeout,
                 bool checkPeer) const {
    Outcome out;
    auto stub = grpc::health::v1::Health::NewStub(ch);
    grpc::ClientContext ctx;
    deadline(&ctx, timeout);
    grpc::health::v1::HealthCheckRequest req;
    // The service name is "plugin"; an empty name would ask about the server as a whole.
    req.set_service("plugin");
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status st = stub->Check(&ctx, req, &resp);
    // Without an answer there is no status to judge and no peer to compare, so the remaining
    // checks are skipped.
    if (!st.ok()) {
      addFailure(&out,
                 "health check failed: " + std::to_string(int(st.error_code())) + " " + st.error_message());
      return out;
    }
    if (resp.status() != grpc::health::v1::HealthCheckResponse::SERVING)
      addFailure(&out, "health check: \"plugin\" is not SERVING (status " +
                           std::to_string(int(resp.status())) + ")");
    if (checkPeer) {
      auto auth = ctx.auth_context();
      auto certs = auth ? auth->FindPropertyValues("x509_pem_cert") : std::vector<grpc::string_ref>{};
      if (certs.empty()) {
        addFailure(&out, "the plug-in presented no certificate");
      } else {
        // Compared as DER, because the same certificate can be written as PEM text in more than
        // one way.
        std::string der = internal::PemToDer(std::string(certs[0].data(), certs[0].size()));
        if (der != handshake.serverCertDer)
          addFailure(&out, "the plug-in's certificate differs from the one in its handshake line");
      }
    }
    return out;
  }

  template <class Result, class Req, class Resp, class Fill, class Take>
  Result call(const char* name,
              grpc::Status (pb::Provider::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
              Scope scope, const std::string& type, Fill fill, Take take);

  // Runs one unary call under the default deadline. A false result means that `resp` holds no
  // answer and that `out` says why; a true result speaks for the transport only, since the
  // provider's own errors are in the reply's diagnostics.
  template <class Req, class Resp, class Call>
  bool rpc(const char* name, Call call, const Req& req, Resp* resp, Outcome* out) {
    if (!provider) {
      addFailure(out, std::string(name) + ": the plug-in is not running");
      return false;
    }
    grpc::ClientContext ctx;
    deadline(&ctx);
    // `call` is a pointer to a member function of the stub, so a single body serves the different
    // RPCs.
    grpc::Status st = ((*provider).*call)(&ctx, req, resp);
    if (!st.ok()) {
      addFailure(out, std::string(name) + " failed: gRPC status " + std::to_string(int(st.error_code())) +
                          ": " + st.error_message());
      return false;
    }
    return true;
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}

// Shuts down a plug-in that is still running, so a test that returns early leaves no child behind.
// The outcome is dropped here; call stop() to check it.
Client::~Client() {
  if (running()) stop();
}

// Launches, reads the handshake, connects, checks health and then opens the held streams. Failures
// after the handshake line has arrived kill the process before returning, and `provider` is still
// null then, so later calls report that the plug-in is not running.
Outcome Client::start(const LaunchOptions& options) {
  Outcome out;
  if (impl_->started) {
    addFailure(&out, "start: this client already started a plug-in");
    return out;
  }
  impl_->started = true;
  impl_->options = options;
  // A fresh key and certificate for each launch. The certificate reaches the plug-in through its
  // environment, and the same identity is presented on the channel below.
  if (options.autoMTLS) impl_->identity = Identity::Generate();
  std::string err = impl_->process.spawn(options.binary, options.workDir,
                                         buildEnv(options, options.autoMTLS ? impl_->identity.certPem : ""),
                                         options.stdinText, options.logFile);
  if (!err.empty()) {
    addFailure(&out, err);
    return out;
  }
  std::string line;
  if (!impl_->process.firstLine(options.handshakeTimeout, &line)) {
    // Ended (or hung) before the handshake: let it finish so that the exit
    // status and all of stderr are there to look at.
    if (!impl_->process.waitExit(std::chrono::milliseconds(2000))) {
      impl_->process.kill();
      addFailure(&out, "no handshake line within " + std::to_string(options.handshakeTimeout.count()) +
                           " ms; plug-in killed");
    } else {
      addFailure(&out, "plug-in exited with status " + std::to_string(impl_->process.exitStatus()) +
                           " before the handshake");
    }
    return out;
  }
  impl_->handshake.startToHandshake = impl_->process.firstLineDelay();
  if (!parseHandshake(line, &impl_->handshake, &err)) {
    addFailure(&out, err);
    impl_->process.kill();
    return out;
  }
  if (impl_->handshake.protocolVersion != 5) {
    addFailure(&out, "plug-in chose protocol " + std::to_string(impl_->handshake.protocolVersion) +
                         ", this client speaks 5");
    impl_->process.kill();
    return out;
  }
  bool tls = options.autoMTLS;
  // The two sides must agree on TLS. These checks give a plain message for each mismatch, where
  // connecting anyway would end in an obscure transport error.
  if (tls && impl_->handshake.serverCertDer.empty()) {
    addFailure(&out, "a client certificate was sent but the handshake line names no server certificate");
    impl_->process.kill();
    return out;
  }
  if (!tls && !impl_->handshake.serverCertDer.empty()) {
    addFailure(&out, "no client certificate was sent but the plug-in serves TLS");
    impl_->process.kill();
    return out;
  }
  if (tls) impl_->serverPem = internal::DerToPem(impl_->handshake.serverCertDer);
  if (tls && impl_->serverPem.empty()) {
    addFailure(&out, "the handshake certificate is not a DER certificate");
    impl_->process.kill();
    return out;
  }
  impl_->channel = impl_->connect(tls ? std::optional<Identity>(impl_->identity) : std::nullopt, tls);
  // The first traffic on the channel: a wrong socket path or a failed TLS handshake surfaces here
  // and not in the first provider call.
  Outcome h = impl_->health(impl_->channel, options.handshakeTimeout, tls);
  if (!h.ok()) {
    addFailure(&out, h.failure);
    impl_->process.kill();
    impl_->channel.reset();
    return out;
  }
  impl_->provider = pb::Provider::NewStub(impl_->channel);
  // Opened only once the plug-in is known to be healthy, so the failure paths above have no reader
  // threads to stop.
  impl_->openHeldStreams();
  return out;
}

// Asks for shutdown, closes the connection as Terraform does, then waits for the exit. `grace`
// applies twice, once to the Shutdown call and once to the wait, so with 2000 ms the two can take
// about 4 seconds together.
Outcome Client::stop(std::chrono::milliseconds grace) {
  Outcome out;
  // Nothing was launched, so there is nothing to stop and the outcome is ok.
  if (!impl_->started || impl_->process.pid() <= 0) return out;
  // The plug-in ended by itself. The connection is still taken down, and only a non-zero status is
  // a failure.
  if (impl_->process.exited()) {
    impl_->closeHeldStreams();
    impl_->provider.reset();
    impl_->channel.reset();
    int st = impl_->process.exitStatus();
    if (st != 0) addFailure(&out, "plug-in had already exited with status " + std::to_string(st));
    return out;
  }
  std::string shutdownError;
  if (impl_->channel) {
    auto ctl = plugin::GRPCController::NewStub(impl_->channel);
    grpc::ClientContext ctx;
    impl_->deadline(&ctx, grace);
    plugin::Empty req, resp;
    grpc::Status st = ctl->Shutdown(&ctx, req, &resp);
    // The plug-in may close the connection before its answer arrives; what
    // counts is that it exits.
    if (!st.ok()) shutdownError = st.error_message();
  }
  // The streams go first: their reader threads share stubs that keep the channel alive, so
  // resetting the pointers below would not close the connection while they run.
  impl_->closeHeldStreams();
  impl_->provider.reset();
  impl_->channel.reset();
  if (!impl_->process.waitExit(grace)) {
    impl_->process.kill();
    // The Shutdown error is mentioned only here, as a possible reason for the hang. When the
    // process does exit, its status decides.
    addFailure(&out, "plug-in did not exit within " + std::to_string(grace.count()) + " ms of Shutdown" +
                         (shutdownError.empty() ? "" : " (" + shutdownError + ")") + "; killed");
    return out;
  }
  int st = impl_->process.exitStatus();
  if (st != 0) addFailure(&out, "plug-in exited with status " + std::to_string(st) + " after Shutdown");
  return out;
}

bool Client::running() const {
  return impl_->started && impl_->process.pid() > 0 && !impl_->process.exited();
}
int Client::exitStatus() const { return impl_->process.exitStatus(); }
std::string Client::log() const { return impl_->process.stderrText(); }
std::string Client::stdoutText() const { return impl_->process.stdoutText(); }
const Handshake& Client::handshake() const { return impl_->handshake; }
int Client::pid() const { return impl_->process.pid(); }
// Null until start() has got as far as connecting, and again after stop() has closed the
// connection.
std::shared_ptr<grpc::Channel> Client::channel() const { return impl_->channel; }

// Makes a second connection to the running plug-in, with the given certificate or with none, and
// runs a health check on it. The launcher's own channel is not touched.
Outcome Client::probe(const std::optional<Identity>& identity) const {
  Outcome out;
  if (impl_->handshake.address.empty()) {
    addFailure(&out, "probe: no handshake yet");
    return out;
  }
  // serverPem is filled only for a TLS launch, so the probe speaks whatever the plug-in serves.
  bool tls = !impl_->serverPem.empty();
  auto ch = impl_->connect(identity, tls);
  return impl_->health(ch, std::chrono::milliseconds(5000), tls);
}

// ---------------------------------------------------------------- protocol level

ProviderSchema Client::getSchema() {
  // Hands out a copy, so the caller may keep or change it without affecting the cache.
  std::lock_guard<std::mutex> lock(impl_->schemaMu);
  if (impl_->schema) return *impl_->schema;
  return impl_->fetchSchema();
}

// Asks the plug-in and converts the reply. The result goes into the cache only when it is ok, so
// after a failure the next caller asks again. Warnings do not prevent caching, and they come back
// with each cached copy.
ProviderSchema Client::Impl::fetchSchema() {
  ProviderSchema out;
  pb::GetProviderSchema::Request req;
  pb::GetProviderSchema::Response resp;
  if (!rpc("GetSchema", &pb::Provider::Stub::GetSchema, req, &resp, &out)) return out;
  takeDiagnostics(resp.diagnostics(), &out);
  // Shared by the conversions below, so a single failure lists the unreadable types of the
  // provider, its resources and its data sources.
  std::string bad;
  out.provider = schemaFrom(resp.provider(), &bad);
  for (const auto& [name, s] : resp.resource_schemas()) out.resources.emplace(name, schemaFrom(s, &bad));
  for (const auto& [name, s] : resp.data_source_schemas()) out.dataSources.emplace(name, schemaFrom(s, &bad));
  if (!bad.empty()) addFailure(&out, "schema: " + bad);
  if (out.ok()) schema = std::make_shared<const ProviderSchema>(out);
  return out;
}

// The cached schema without copying it; fetched on first use.
std::shared_ptr<const ProviderSchema> Client::Impl::cachedSchema() {
  std::lock_guard<std::mutex> lock(schemaMu);
  if (schema) return schema;
  auto fetched = std::make_shared<const ProviderSchema>(fetchSchema());
  // fetchSchema() leaves `schema` null when it failed. The failed result is then returned
  // uncached, so that schemaOf() can report its message.
  return schema ? schema : fetched;
}

namespace {

// The schema of the provider, of resource `type` or of data source `type`
// (`scope`), or a failure in `out`.
const SchemaInfo* schemaOf(const ProviderSchema& s, Scope scope, const std::string& type, Outcome* out) {
  // The returned pointer points into `s`, so the caller must keep that schema alive while using
  // it. Callers do so by holding the shared pointer from cachedSchema().
  if (!s.ok()) {
    addFailure(out, "no schema: " + s.message());
    return nullptr;
  }
  if (scope == Scope::Provider) return &s.provider;
  const bool resource = scope == Scope::Resource;
  const auto& all = resource ? s.resources : s.dataSources;
  auto it = all.find(type);
  if (it != all.end()) return &it->second;
  addFailure(out,
             (resource ? "the plug-in has no resource type " : "the plug-in has no data source ") + type);
  return nullptr;
}

}  // namespace

// One protocol-level call: the schema whose type the call's values have, the
// request (its type_name, then what `fill` adds; false: an encoding failed),
// the RPC, the reply's diagnostics, then what `take` reads of the reply.
template <class Result, class Req, class Resp, class Fill, class Take>
Result Client::Impl::call(const char* name,
                          grpc::Status (pb::Provider::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                          Scope scope, const std::string& type, Fill fill, Take take) {
  Result out;
  // Here `held` is the schema, not the streams of the same name in Impl. `info` points into it,
  // and `take` receives it too, so it has to live to the end of the call.
  auto held = cachedSchema();
  const SchemaInfo* info = schemaOf(*held, scope, type, &out);
  if (!info) return out;
  const Type t = info->block.impliedType();
  Req req;
  // Provider-level requests have no type_name field. The requires-expression drops this statement
  // for them at compile time, so one body fits both kinds.
  if constexpr (requires { req.set_type_name(type); }) req.set_type_name(type);
  // On false, `fill` has already put the reason into `out`, and nothing has been sent.
  if (!fill(req, t, out)) return out;
  Resp resp;
  if (!rpc(name, method, req, &resp, &out)) return out;
  takeDiagnostics(resp.diagnostics(), &out);
  // Runs even when the diagnostics contain errors, so a partial state returned along with an error
  // is kept. A `take` that must not read the reply in that case has to check for itself.
  take(resp, t, *held, out);
  return out;
}

PrepareResult Client::prepareProviderConfig(const Value& config) {
  return impl_->call<PrepareResult>(
      "PrepareProviderConfig", &pb::Provider::Stub::PrepareProviderConfig, Scope::Provider, "",
      configIs(config, "provider config"),
      [](const auto& resp, const Type& t, const ProviderSchema&, PrepareResult& out) {
        // Left null when the provider sends no prepared object; prepare() then falls back to the
        // value it sent.
        if (resp.has_prepared_config())
          out.prepared = decode(resp.prepared_config(), t, &out, "prepared_config");
      });
}

// Sends the value as given, without building or preparing it, so a test can pass a configuration
// that configure() would have rejected earlier.
Outcome Client::configureRaw(const Value& config) {
  return impl_->call<Outcome>(
      "Configure", &pb::Provider::Stub::Configure, Scope::Provider, "",
      [&](auto& req, const Type& t, Outcome& out) {
        req.set_terraform_version(impl_->options.terraformVersion);
        return encode(config, t, req.mutable_config(), &out, "provider config");
      },
      ignoreReply);
}

Outcome Client::validateResourceTypeConfig(const std::string& type, const Value& config) {
  return impl_->call<Outcome>(
      "ValidateResourceTypeConfig", &pb::Provider::Stub::ValidateResourceTypeConfig, Scope::Resource, type,
      [&](auto& req, const Type& t, Outcome& out) {
        req.mutable_client_capabilities()->set_write_only_attributes_allowed(
            impl_->options.writeOnlyAttributesAllowed);
        return encode(config, t, req.mutable_config(), &out, "config");
      },
      ignoreReply);
}

ReadResult Client::upgradeResourceState(const std::string& type, const std::string& rawJson,
                                        int64_t version) {
  return impl_->call<ReadResult>(
      "UpgradeResourceState", &pb::Provider::Stub::UpgradeResourceState, Scope::Resource, type,
      [&](auto& req, const Type&, ReadResult&) {
        req.set_version(version);
        // The stored state travels as the JSON text itself, not as a typed value, because an older
        // version may not fit the current schema. Only the reply is decoded with the current type.
        req.mutable_raw_state()->set_json(rawJson);
        return true;
      },
      [](const auto& resp, const Type& t, const ProviderSchema&, ReadResult& out) {
        out.newState = decode(resp.upgraded_state(), t, &out, "upgraded_state");
      });
}

PlanResult Client::planResourceChange(const std::string& type, const Value& prior, const Value& proposed,
                                      const Value& config, const std::string& priorPrivate) {
  return impl_->call<PlanResult>(
      "PlanResourceChange", &pb::Provider::Stub::PlanResourceChange, Scope::Resource, type,
      [&](auto& req, const Type& t, PlanResult& out) {
        // Stops at the first value that does not encode, so the failure names that field alone.
        if (!encode(prior, t, req.mutable_prior_state(), &out, "prior_state") ||
            !encode(proposed, t, req.mutable_proposed_new_state(), &out, "proposed_new_state") ||
            !encode(config, t, req.mutable_config(), &out, "config"))
          return false;
        req.set_prior_private(priorPrivate);
        return true;
      },
      [](const auto& resp, const Type& t, const ProviderSchema&, PlanResult& out) {
        out.planned = decode(resp.planned_state(), t, &out, "planned_state");
        // Each path becomes dotted text such as "disk.0.size". update() looks only at whether the
        // list is empty.
        for (const auto& p : resp.requires_replace()) out.requiresReplace.push_back(pathText(p));
        out.plannedPrivate = resp.planned_private();
        out.legacyTypeSystem = resp.legacy_type_system();
      });
}

ApplyResult Client::applyResourceChange(const std::string& type, const Value& prior, const Value& planned,
                                        const Value& config, const std::string& plannedPrivate) {
  return impl_->call<ApplyResult>(
      "ApplyResourceChange", &pb::Provider::Stub::ApplyResourceChange, Scope::Resource, type,
      [&](auto& req, const Type& t, ApplyResult& out) {
        if (!encode(prior, t, req.mutable_prior_state(), &out, "prior_state") ||
            !encode(planned, t, req.mutable_planned_state(), &out, "planned_state") ||
            !encode(config, t, req.mutable_config(), &out, "config"))
          return false;
        req.set_planned_private(plannedPrivate);
        // Set before the call is made, so it means that the request was built and handed on, not
        // that it succeeded. It stays true when the RPC fails midway and the provider may already
        // have changed something.
        out.applied = true;
        return true;
      },
      [](const auto& resp, const Type& t, const ProviderSchema&, ApplyResult& out) {
        out.newState = decode(resp.new_state(), t, &out, "new_state");
        out.privateData = resp.private_();
      });
}

ReadResult Client::readResource(const std::string& type, const Value& state, const std::string& priv) {
  return impl_->call<ReadResult>(
      "ReadResource", &pb::Provider::Stub::ReadResource, Scope::Resource, type,
      [&](auto& req, const Type& t, ReadResult& out) {
        // `priv` is opaque to this client: it is passed through unchanged, and the reply's private
        // data is handed back the same way.
        if (!encode(state, t, req.mutable_current_state(), &out, "current_state")) return false;
        req.set_private_(priv);
        return true;
      },
      [](const auto& resp, const Type& t, const ProviderSchema&, ReadResult& out) {
        out.newState = decode(resp.new_state(), t, &out, "new_state");
        out.privateData = resp.private_();
      });
}

ImportResult Client::importResourceState(const std::string& type, const std::string& id) {
  return impl_->call<ImportResult>(
      "ImportResourceState", &pb::Provider::Stub::ImportResourceState, Scope::Resource, type,
      [&](auto& req, const Type&, ImportResult&) {
        req.set_id(id);
        return true;
      },
      [](const auto& resp, const Type&, const ProviderSchema& s, ImportResult& out) {
        for (const auto& r : resp.imported_resources()) {
          ImportedResource x;
          x.typeName = r.type_name();
          // The reply may contain other types than the one asked for, so each state is decoded
          // with the schema of its own type. An unknown type adds a failure and is left out of the
          // list, and the others are still read.
          auto it = s.resources.find(r.type_name());
          if (it == s.resources.end()) {
            addFailure(&out, "imported resource of unknown type " + r.type_name());
            continue;
          }
          x.state = decode(r.state(), it->second.block.impliedType(), &out, "imported state");
          x.privateData = r.private_();
          out.imported.push_back(std::move(x));
        }
      });
}

Outcome Client::validateDataSourceConfig(const std::string& type, const Value& config) {
  return impl_->call<Outcome>("ValidateDataSourceConfig", &pb::Provider::Stub::ValidateDataSourceConfig,
                              Scope::DataSource, type, configIs(config, "config"), ignoreReply);
}

ReadResult Client::readDataSource(const std::string& type, const Value& config) {
  return impl_->call<ReadResult>("ReadDataSource", &pb::Provider::Stub::ReadDataSource, Scope::DataSource,
                                 type, configIs(config, "config"),
                                 [](const auto& resp, const Type& t, const ProviderSchema&, ReadResult& out) {
                                   // With an error diagnostic the state is not decoded and stays
                                   // as ReadResult initialised it, so a missing value adds no
                                   // second failure.
                                   if (!out.hasErrors())
                                     out.newState = decode(resp.state(), t, &out, "state");
                                 });
}

Outcome Client::stopProvider() {
  Outcome out;
  pb::Stop::Request req;
  pb::Stop::Response resp;
  if (!impl_->rpc("Stop", &pb::Provider::Stub::Stop, req, &resp, &out)) return out;
  // The provider can answer the call and still report an error in the reply, which gRPC's status
  // does not show.
  if (!resp.error().empty()) addFailure(&out, "Stop: " + resp.error());
  return out;
}

// ---------------------------------------------------------------- Terraform level

PrepareResult Client::prepare(const std::map<std::string, Value>& attrs) {
  // Builds the object from the attributes and has the provider prepare it. On success `prepared`
  // is ready to be passed to configureRaw(), as configure() does.
  PrepareResult out;
  auto schema = impl_->cachedSchema();
  const ProviderSchema& s = *schema;
  if (!s.ok()) {
    addFailure(&out, "no schema: " + s.message());
    return out;
  }
  Built cfg = BuildConfig(s.provider.block, attrs);
  if (!cfg.failure.empty()) {
    addFailure(&out, "provider config: " + cfg.failure);
    return out;
  }
  out = prepareProviderConfig(cfg.value);
  // Terraform configures with the prepared object when there is one.
  if (out.ok() && out.prepared.isNull()) out.prepared = cfg.value;
  return out;
}

Outcome Client::configure(const std::map<std::string, Value>& attrs) {
  PrepareResult p = prepare(attrs);
  // Returns just the Outcome part of the result: the failure and the diagnostics, without the
  // prepared value.
  if (!p.ok()) return p;
  Outcome c = configureRaw(p.prepared);
  // Put in front, so that warnings from the prepare step read before those of the configure step,
  // in the order they happened.
  c.diagnostics.insert(c.diagnostics.begin(), p.diagnostics.begin(), p.diagnostics.end());
  return c;
}

// Validates, reads, then holds the result against Terraform's rules for data sources. The rules
// are checked only on a read that succeeded, so a provider error is not buried under follow-up
// failures.
ReadResult Client::readData(const std::string& type, const std::map<std::string, Value>& attrs) {
  ReadResult out;
  auto schema = impl_->cachedSchema();
  const SchemaInfo* ds = schemaOf(*schema, Scope::DataSource, type, &out);
  if (!ds) return out;
  Built cfg = BuildConfig(ds->block, attrs);
  if (!cfg.failure.empty()) {
    addFailure(&out, cfg.failure);
    return out;
  }
  Outcome v = validateDataSourceConfig(type, cfg.value);
  if (!v.ok()) {
    static_cast<Outcome&>(out) = v;
    return out;
  }
  out = readDataSource(type, cfg.value);
  if (!out.ok()) return out;
  if (out.newState.isNull()) {
    addFailure(&out, "provider produced a null object for data source " + type);
  } else if (!out.newState.isWhollyKnown()) {
    addFailure(&out, "provider left unknown values in data source " + type);
  } else {
    for (const auto& [name, a] : ds->block.attributes) {
      // The provider may fill in a computed attribute, so only plain arguments are compared. If
      // the configuration says name = "web" and the reply says "WEB", the read fails. An entry
      // missing on either side counts as a change. Nested blocks are not compared.
      if (a.computed) continue;
      auto given = cfg.value.entries().find(name);
      auto got = out.newState.entries().find(name);
      if (given == cfg.value.entries().end() || got == out.newState.entries().end() ||
          given->second != got->second)
        addFailure(&out, "provider changed the argument " + name + " of data source " + type);
    }
  }
  return out;
}

Built Client::config(const std::string& type, const std::map<std::string, Value>& attrs) {
  auto schema = impl_->cachedSchema();
  const ProviderSchema& s = *schema;
  Outcome o;
  const SchemaInfo* rs = schemaOf(s, Scope::Resource, type, &o);
  // The error travels in Built's own failure field, so check that before using the value.
  if (!rs) return Built{Value(), o.failure};
  return BuildConfig(rs->block, attrs);
}

namespace {

// Terraform's checks on what apply returns.
void checkApplied(ApplyResult* r, bool deleting) {
  // Looks only at results without errors: a provider that reported a failure may return a partial
  // or null state, and that is not a second fault.
  if (!r->ok()) return;
  if (deleting) {
    if (!r->newState.isNull()) addFailure(r, "provider returned a non-null object after delete");
    return;
  }
  if (r->newState.isNull())
    addFailure(r, "provider produced a null object after apply without reporting an error");
  else if (!r->newState.isWhollyKnown())
    addFailure(r, "provider left unknown values in the state after apply");
}

// Terraform's rule for "nothing to do": the plan equals the prior state.
bool planIsNoOp(const PlanResult& p, const Value& prior) {
  // Both halves are needed: a provider that asks for replacement gets one even when its planned
  // value equals the prior state.
  return p.requiresReplace.empty() && p.planned == prior;
}

}  // namespace

// Builds the configuration, validates it, then plans. Pass a null `prior` to plan a create.
// Validation errors end it before the provider is asked for a plan.
PlanResult Client::plan(const std::string& type, const Value& prior,
                        const std::map<std::string, Value>& attrs) {
  PlanResult out;
  auto schema = impl_->cachedSchema();
  const ProviderSchema& s = *schema;
  const SchemaInfo* rs = schemaOf(s, Scope::Resource, type, &out);
  if (!rs) return out;
  Built cfg = BuildConfig(rs->block, attrs);
  if (!cfg.failure.empty()) {
    addFailure(&out, type + " config: " + cfg.failure);
    return out;
  }
  Outcome v = validateResourceTypeConfig(type, cfg.value);
  if (!v.ok()) {
    static_cast<Outcome&>(out) = v;
    return out;
  }
  // The proposed state is worked out on this side, as Terraform does before it asks the provider,
  // and the configuration is sent next to it.
  out = planResourceChange(type, prior, ProposedNew(rs->block, prior, cfg.value), cfg.value);
  out.diagnostics.insert(out.diagnostics.begin(), v.diagnostics.begin(), v.diagnostics.end());
  return out;
}

ApplyResult Client::apply(const std::string& type, const Value& prior, const Value& planned,
                          const Value& config, const std::string& plannedPrivate) {
  ApplyResult r = applyResourceChange(type, prior, planned, config, plannedPrivate);
  // A null planned value is how the protocol expresses a delete, so it also selects which rules
  // the result must meet.
  checkApplied(&r, planned.isNull());
  return r;
}

ReadResult Client::read(const std::string& type, const Value& state) { return readResource(type, state); }

ApplyResult Client::create(const std::string& type, const std::map<std::string, Value>& attrs) {
  ApplyResult out;
  out.plan = plan(type, Value::Null(), attrs);
  if (!out.plan.ok()) {
    static_cast<Outcome&>(out) = out.plan;
    return out;
  }
  // The same attributes have just gone through plan(), which returns early when they do not build,
  // so the failure field is not looked at again.
  Built cfg = config(type, attrs);
  // A copy, because the assignment below replaces `out` as a whole, its plan included.
  PlanResult p = out.plan;
  out = apply(type, Value::Null(), p.planned, cfg.value, p.plannedPrivate);
  out.plan = std::move(p);
  return out;
}

// Plans first, then takes one of three ways: nothing to do, replace, or change in place. In each
// case `plan` in the result is the plan against the prior state, even when a replacement used a
// second one.
ApplyResult Client::update(const std::string& type, const Value& prior,
                           const std::map<std::string, Value>& attrs) {
  ApplyResult out;
  PlanResult p = plan(type, prior, attrs);
  if (!p.ok()) {
    static_cast<Outcome&>(out) = p;
    out.plan = std::move(p);
    return out;
  }
  if (planIsNoOp(p, prior)) {
    // The provider's apply is not called at all. The prior state is the result, along with any
    // warnings from planning.
    out.newState = prior;
    out.diagnostics = p.diagnostics;
    out.plan = std::move(p);
    return out;
  }
  Built cfg = config(type, attrs);
  if (!p.requiresReplace.empty()) {
    // Replacement: plan the new instance as a create, delete the old one,
    // then create.
    PlanResult fresh = plan(type, Value::Null(), attrs);
    // The new instance is planned before the old one is deleted, so an error found while planning
    // leaves the existing resource untouched.
    if (!fresh.ok()) {
      static_cast<Outcome&>(out) = fresh;
      out.plan = std::move(p);
      return out;
    }
    ApplyResult gone = destroy(type, prior);
    // The old instance could not be removed, so no new one is created. The result is that of the
    // delete, marked as part of a replacement.
    if (!gone.ok()) {
      gone.plan = std::move(p);
      gone.replaced = true;
      return gone;
    }
    // Null prior and the private data of the fresh plan: the provider sees an ordinary create,
    // with nothing carried over from the deleted instance.
    out = apply(type, Value::Null(), fresh.planned, cfg.value, fresh.plannedPrivate);
    out.replaced = true;
    out.plan = std::move(p);
    return out;
  }
  out = apply(type, prior, p.planned, cfg.value, p.plannedPrivate);
  out.plan = std::move(p);
  return out;
}

ApplyResult Client::destroy(const std::string& type, const Value& prior) {
  // A null planned value asks for the delete, and a null configuration goes with it. apply() then
  // expects a null state back.
  return apply(type, prior, Value::Null(), Value::Null());
}

// Takes the route of a state file: write the state as JSON, let the provider upgrade it, then read
// the resource. The version sent is the schema's current one, yet the upgrade call is still made,
// so the provider's state decoding is exercised.
ReadResult Client::refresh(const std::string& type, const Value& state) {
  ReadResult out;
  auto schema = impl_->cachedSchema();
  const ProviderSchema& s = *schema;
  const SchemaInfo* rs = schemaOf(s, Scope::Resource, type, &out);
  if (!rs) return out;
  std::string json;
  try {
    json = tfplugin::EncodeJson(state, rs->block.impliedType());
  } catch (const std::exception& e) {
    addFailure(&out, std::string("cannot write the state as JSON: ") + e.what());
    return out;
  }
  ReadResult up = upgradeResourceState(type, json, rs->version);
  // The read needs a decoded state, so a failed upgrade is returned as it is.
  if (!up.ok()) return up;
  out = readResource(type, up.newState);
  out.diagnostics.insert(out.diagnostics.begin(), up.diagnostics.begin(), up.diagnostics.end());
  return out;
}

// Imports, then reads, because an import may return little more than the id. The private data from
// the import is passed on to the read.
ReadResult Client::importResource(const std::string& type, const std::string& id) {
  ReadResult out;
  ImportResult im = importResourceState(type, id);
  if (!im.ok()) {
    static_cast<Outcome&>(out) = im;
    return out;
  }
  // Accepts exactly one instance of the requested type. An empty list, several instances or a
  // single one of another type is a failure; the message gives the number found.
  if (im.imported.size() != 1 || im.imported[0].typeName != type) {
    addFailure(&out, "import of " + type + " " + id + " yielded " + std::to_string(im.imported.size()) +
                         " instances, not one " + type);
    return out;
  }
  out = readResource(type, im.imported[0].state, im.imported[0].privateData);
  out.diagnostics.insert(out.diagnostics.begin(), im.diagnostics.begin(), im.diagnostics.end());
  // A read reports a missing object as null. After an import that means the id matched nothing,
  // which the provider need not have flagged as an error.
  if (out.ok() && out.newState.isNull()) addFailure(&out, "cannot import non-existent remote object " + id);
  return out;
}

// ---------------------------------------------------------------- description

namespace {

// Prints one line per attribute, then the nested blocks, each level four spaces further in.
// Attributes and blocks appear in the order of their containers.
void describeBlock(const Block& b, const std::string& indent, std::ostringstream& out) {
  for (const auto& [name, a] : b.attributes) {
    out << indent << name << "  " << a.typeJson;
    if (a.required) out << "  required";
    if (a.optional) out << "  optional";
    if (a.computed) out << "  computed";
    if (a.sensitive) out << "  sensitive";
    if (!a.description.empty()) out << "  -- " << a.description;
    out << "\n";
  }
  // Indexed by the nesting number, so the order of these words must follow the enum's values: 2
  // prints "list", 3 prints "set".
  static const char* nesting[] = {"invalid", "single", "list", "set", "map", "group"};
  for (const auto& [name, nb] : b.blocks) {
    out << indent << name << "  block " << nesting[int(nb.nesting)];
    // Zero means that no limit was set, so it is not printed.
    if (nb.minItems) out << "  min " << nb.minItems;
    if (nb.maxItems) out << "  max " << nb.maxItems;
    out << "\n";
    if (nb.block) describeBlock(*nb.block, indent + "    ", out);
  }
}

}  // namespace

// Gives the schema as plain text with the provider first, then resources, then data sources. It
// does not look at the schema's outcome, so a failed fetch prints whatever was filled in; check
// ok() first.
std::string DescribeSchema(const ProviderSchema& schema) {
  std::ostringstream out;
  out << "provider\n";
  describeBlock(schema.provider.block, "    ", out);
  for (const auto& [name, s] : schema.resources) {
    out << "resource " << name << " (schema version " << s.version << ")\n";
    describeBlock(s.block, "    ", out);
  }
  for (const auto& [name, s] : schema.dataSources) {
    out << "data source " << name << " (schema version " << s.version << ")\n";
    describeBlock(s.block, "    ", out);
  }
  return out.str();
}

}  // namespace tfclient
