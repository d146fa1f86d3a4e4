/*
 * Builds the table that maps an HTTP/2 request path to the code answering it. Provider calls share
 * one template that turns bytes into a protobuf request, runs the ProviderServer handler and
 * frames its response; the health and shutdown calls are lambdas that do without the provider. The
 * provider entries keep the bare pointer given to BuildMethods, so the provider has to outlive the
 * table and every call still running from it.
 */
#include "tfplugin/rpc_methods.h"

#include "common/logger.h"
#include "grpc_controller.pb.h"
#include "health.pb.h"
#include "tfplugin/grpc_wire.h"
#include "tfplugin/provider_server.h"
#include "tfplugin5.pb.h"

namespace tfplugin::rpc {

namespace {

// Req, Resp and Obj are deduced from the member pointer, so a table entry names only the handler
// and where it runs. The messages are locals of each call, so concurrent calls through one entry
// share nothing but obj.
template <class Req, class Resp, class Obj>
Method unary(Obj* obj, Status (Obj::*fn)(const CallContext&, const Req*, Resp*), Where where) {
  Method m;
  m.where = where;
  m.unary = [obj, fn](const zcommon::Cancellation& cancel, std::string_view in,
                      std::string* frame) -> Status {
    Req req;
    if (!req.ParseFromArray(in.data(), static_cast<int>(in.size())))
      return Status(StatusCode::INTERNAL, "grpc: error unmarshalling request");
    Resp resp;
    Status st;
    // A handler's exception becomes an UNKNOWN status here, so it ends this one call instead of
    // unwinding into the loop or worker thread that ran it.
    try {
      st = (obj->*fn)(CallContext(&cancel), &req, &resp);
    } catch (...) {
      return Status(StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
    // The frame is written only on success; a failed handler's partly filled resp is dropped and
    // its status returned. Framing can fail too, and then its status is the call's result.
    return st.ok() ? wire::FrameOf(resp, frame) : st;
  };
  return m;
}

// In the health protocol an empty service name asks about the server as a whole.
bool knownHealthService(const std::string& service) { return service.empty() || service == "plugin"; }

}  // namespace

MethodTable BuildMethods(ProviderServer* p) {
  using P = ProviderServer;
  MethodTable methods;
  auto add = [&methods](const char* name, Method m) {
    // The key must equal the request's path exactly: "GetSchema" becomes
    // "/tfplugin5.Provider/GetSchema". emplace keeps the first entry if a name is added twice.
    methods.emplace(std::string("/tfplugin5.Provider/") + name, std::move(m));
  };
  add("GetMetadata", unary(p, &P::GetMetadata, Where::Inline));
  add("GetSchema", unary(p, &P::GetSchema, Where::Inline));
  add("PrepareProviderConfig", unary(p, &P::PrepareProviderConfig, Where::Inline));
  add("ValidateResourceTypeConfig", unary(p, &P::ValidateResourceTypeConfig, Where::Inline));
  add("ValidateDataSourceConfig", unary(p, &P::ValidateDataSourceConfig, Where::Inline));
  add("UpgradeResourceState", unary(p, &P::UpgradeResourceState, Where::Inline));
  add("GetResourceIdentitySchemas", unary(p, &P::GetResourceIdentitySchemas, Where::Inline));
  add("PlanResourceChange", unary(p, &P::PlanResourceChange, Where::Inline));
  add("GetFunctions", unary(p, &P::GetFunctions, Where::Inline));
  add("ValidateEphemeralResourceConfig", unary(p, &P::ValidateEphemeralResourceConfig, Where::Inline));
  // Stop must get through while applies wait on the server: it is what
  // ends their waits.
  add("Stop", unary(p, &P::Stop, Where::Inline));
  add("Configure", unary(p, &P::Configure, Where::Worker));
  add("ReadResource", unary(p, &P::ReadResource, Where::Worker));
  add("ApplyResourceChange", unary(p, &P::ApplyResourceChange, Where::Worker));
  add("ImportResourceState", unary(p, &P::ImportResourceState, Where::Worker));
  add("ReadDataSource", unary(p, &P::ReadDataSource, Where::Worker));
  // Opening, renewing and closing talk to the server, as applies do.
  add("OpenEphemeralResource", unary(p, &P::OpenEphemeralResource, Where::Worker));
  add("RenewEphemeralResource", unary(p, &P::RenewEphemeralResource, Where::Worker));
  add("CloseEphemeralResource", unary(p, &P::CloseEphemeralResource, Where::Worker));

  Method shutdownM;
  // The handler itself ends nothing: it logs and answers with an empty message. This flag is what
  // sets the call apart from other unary ones.
  shutdownM.shutdownCall = true;
  shutdownM.unary = [](const zcommon::Cancellation&, std::string_view, std::string* frame) {
    zlog::Line("tfplugin: shutdown requested by the launcher");
    return wire::FrameOf(plugin::Empty(), frame);
  };
  methods.emplace("/plugin.GRPCController/Shutdown", std::move(shutdownM));

  Method check;
  check.unary = [](const zcommon::Cancellation&, std::string_view in, std::string* frame) -> Status {
    grpc::health::v1::HealthCheckRequest req;
    if (!req.ParseFromArray(in.data(), static_cast<int>(in.size())))
      return Status(StatusCode::INTERNAL, "grpc: error unmarshalling request");
    if (!knownHealthService(req.service())) return Status(StatusCode::NOT_FOUND, "unknown service");
    grpc::health::v1::HealthCheckResponse resp;
    resp.set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return wire::FrameOf(resp, frame);
  };
  methods.emplace("/grpc.health.v1.Health/Check", std::move(check));

  Method watch;
  watch.kind = Kind::HeldStream;
  watch.first = [](std::string_view in, std::string* frame) {
    grpc::health::v1::HealthCheckRequest req;
    req.ParseFromArray(in.data(), static_cast<int>(in.size()));
    grpc::health::v1::HealthCheckResponse resp;
    // Unlike Check, which fails with NOT_FOUND, Watch reports an unknown service as a status
    // message and the stream stays open.
    resp.set_status(knownHealthService(req.service())
                        ? grpc::health::v1::HealthCheckResponse::SERVING
                        : grpc::health::v1::HealthCheckResponse::SERVICE_UNKNOWN);
    return wire::FrameOf(resp, frame).ok();
  };
  methods.emplace("/grpc.health.v1.Health/Watch", std::move(watch));

  // Logs go to the real stderr, so the stream carries nothing.
  Method stdio;
  // first stays empty here, and calling an empty std::function throws, so it has to be tested
  // before use.
  stdio.kind = Kind::HeldStream;
  methods.emplace("/plugin.GRPCStdio/StreamStdio", std::move(stdio));

  // No sub-connections are offered; the stream is read until the host
  // closes it.
  Method broker;
  broker.kind = Kind::Broker;
  methods.emplace("/plugin.GRPCBroker/StartStream", std::move(broker));
  return methods;
}

}  // namespace tfplugin::rpc
