#include "tfplugin/async_server.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include "common/logger.h"
#include "grpc_broker.grpc.pb.h"
#include "grpc_controller.grpc.pb.h"
#include "grpc_stdio.grpc.pb.h"
#include "health.grpc.pb.h"
#include "tfplugin/provider_server.h"
#include "tfplugin/worker_pool.h"
#include "tfplugin5.grpc.pb.h"

namespace tfplugin {

namespace {

// Terraform runs ten calls at once by default; a user may raise that. Idle
// workers cost a stack and nothing else, and they are started only when
// that many calls wait at the same time.
constexpr size_t kMaxWorkers = 32;
// Finished calls kept per method for reuse, and the largest messages a
// kept call may hold on to (a bigger state is freed rather than cached).
constexpr size_t kKeptCalls = 16;
constexpr size_t kKeptBytes = 64 * 1024;

// What the completion queue hands back: every tag is one of these.
class Tag {
 public:
  virtual void proceed(bool ok) = 0;

 protected:
  ~Tag() = default;
};

// A tag that calls a member function of its owner.
template <class Owner>
class Event final : public Tag {
 public:
  Event(Owner* owner, void (Owner::*fn)(bool)) : owner_(owner), fn_(fn) {}
  void proceed(bool ok) override { (owner_->*fn_)(ok); }

 private:
  Owner* owner_;
  void (Owner::*fn_)(bool);
};

enum class Where { Inline, Worker };

struct Queue {
  grpc::ServerCompletionQueue* cq = nullptr;
  WorkerPool* pool = nullptr;
  bool shuttingDown = false;  // touched on the queue's thread only
  // Set on the queue's thread just before the queue shuts down: from then on
  // no operation may start (gRPC aborts the process on one), so events that
  // come in afterwards only release their objects.
  bool closed = false;
};

class Route {
 public:
  virtual ~Route() = default;
  virtual void arm() = 0;
  virtual void shuttingDown() {}
};

// One unary method: a call object waits for the next call; when it comes, a
// fresh one takes its place and the call runs its handler inline or on a
// worker, then finishes and is kept for reuse.
template <class Req, class Resp>
class UnaryRoute final : public Route {
 public:
  using Writer = grpc::ServerAsyncResponseWriter<Resp>;
  using Request = std::function<void(grpc::ServerContext*, Req*, Writer*, grpc::ServerCompletionQueue*, void*)>;
  using Handler = std::function<grpc::Status(grpc::ServerContext*, const Req*, Resp*)>;

  UnaryRoute(Queue* q, Where where, Request request, Handler handler)
      : q_(q), where_(where), request_(std::move(request)), handler_(std::move(handler)) {}
  ~UnaryRoute() override {
    for (Call* c : kept_) delete c;
  }

  void arm() override {
    Call* c;
    if (kept_.empty()) {
      c = new Call(this);
    } else {
      c = kept_.back();
      kept_.pop_back();
    }
    c->arm();
  }

 private:
  class Call final : public Tag {
   public:
    explicit Call(UnaryRoute* route) : route_(route) {}

    void arm() {
      finishing_ = false;
      ctx_.emplace();
      writer_.emplace(&*ctx_);
      route_->request_(&*ctx_, &req_, &*writer_, route_->q_->cq, this);
    }

    void proceed(bool ok) override {
      if (finishing_) {
        route_->keep(this);
        return;
      }
      if (!ok || route_->q_->closed) {  // shutting down: no call came, or it cannot be answered
        delete this;
        return;
      }
      route_->arm();
      if (route_->where_ == Where::Inline || !route_->q_->pool->post([this] { serve(); })) serve();
    }

    size_t bytes() const { return req_.ByteSizeLong() + resp_.ByteSizeLong(); }

    void reset() {
      writer_.reset();
      ctx_.reset();
      req_.Clear();
      resp_.Clear();
    }

   private:
    void serve() {
      grpc::Status status;
      try {
        status = route_->handler_(&*ctx_, &req_, &resp_);
      } catch (...) {
        status = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
      }
      finishing_ = true;
      writer_->Finish(resp_, status, this);
    }

    UnaryRoute* route_;
    std::optional<grpc::ServerContext> ctx_;
    std::optional<Writer> writer_;
    Req req_;
    Resp resp_;
    bool finishing_ = false;
  };

  void keep(Call* c) {
    if (kept_.size() >= kKeptCalls || c->bytes() > kKeptBytes) {
      delete c;
      return;
    }
    c->reset();
    kept_.push_back(c);
  }

  Queue* q_;
  Where where_;
  Request request_;
  Handler handler_;
  std::vector<Call*> kept_;  // the queue's thread only
};

// A server stream the host opens once and that stays open until the plug-in
// shuts down or the host goes away (stdio, health watch). `first` writes
// the one message sent at the start, when there is one.
template <class Req, class Resp>
class HeldStreamRoute final : public Route {
 public:
  using Writer = grpc::ServerAsyncWriter<Resp>;
  using Request = std::function<void(grpc::ServerContext*, Req*, Writer*, grpc::ServerCompletionQueue*, void*)>;
  using First = std::function<void(const Req&, Resp*)>;

  HeldStreamRoute(Queue* q, Request request, First first)
      : q_(q), request_(std::move(request)), first_(std::move(first)) {}
  ~HeldStreamRoute() override {
    for (Stream* s : open_) delete s;
  }

  void arm() override { (new Stream(this))->arm(); }

  void shuttingDown() override {
    std::vector<Stream*> open(open_.begin(), open_.end());
    for (Stream* s : open) s->maybeFinish();  // never deletes: a finish is then outstanding
  }

 private:
  class Stream {
   public:
    explicit Stream(HeldStreamRoute* route) : route_(route), writer_(&ctx_) {}

    void arm() {
      ctx_.AsyncNotifyWhenDone(&done_);
      route_->request_(&ctx_, &req_, &writer_, route_->q_->cq, &arrived_);
    }

    // Finishes once the plug-in shuts down, unless the host went away first
    // (then there is nothing to finish) or a write is still under way.
    void maybeFinish() {
      if (finishing_ || writing_ || doneSeen_ || !route_->q_->shuttingDown || route_->q_->closed) return;
      finishing_ = true;
      ++pending_;
      writer_.Finish(grpc::Status::OK, &finished_);
    }

   private:
    void onArrived(bool ok) {
      if (!ok) {  // shutting down; the done tag never comes for a call that never started
        delete this;
        return;
      }
      if (route_->q_->closed) return;  // the done tag may still come: kept until the process ends
      route_->arm();
      route_->open_.insert(this);
      pending_ = 1;  // the done tag
      if (route_->first_) {
        route_->first_(req_, &resp_);
        writing_ = true;
        ++pending_;
        writer_.Write(resp_, &wrote_);
        return;
      }
      maybeFinish();
    }
    void onWrote(bool) {
      writing_ = false;
      --pending_;
      maybeFinish();
      release();
    }
    void onDone(bool) {
      doneSeen_ = true;
      --pending_;
      maybeFinish();
      release();
    }
    void onFinished(bool) {
      --pending_;
      release();
    }
    // Deletes the stream once no event of it is outstanding.
    void release() {
      if (pending_ > 0) return;
      route_->open_.erase(this);
      delete this;
    }

    HeldStreamRoute* route_;
    grpc::ServerContext ctx_;
    Writer writer_;
    Req req_;
    Resp resp_;
    Event<Stream> arrived_{this, &Stream::onArrived};
    Event<Stream> wrote_{this, &Stream::onWrote};
    Event<Stream> done_{this, &Stream::onDone};
    Event<Stream> finished_{this, &Stream::onFinished};
    int pending_ = 0;
    bool writing_ = false;
    bool doneSeen_ = false;
    bool finishing_ = false;
  };

  Queue* q_;
  Request request_;
  First first_;
  std::set<Stream*> open_;  // the queue's thread only
};

// The launcher's broker stream: no sub-connections are offered; the stream
// is read until the host closes it.
class BrokerRoute final : public Route {
 public:
  BrokerRoute(Queue* q, plugin::GRPCBroker::AsyncService* service) : q_(q), service_(service) {}
  void arm() override { (new Stream(this))->arm(); }

 private:
  class Stream {
   public:
    explicit Stream(BrokerRoute* route) : route_(route), rw_(&ctx_) {}
    void arm() { route_->service_->RequestStartStream(&ctx_, &rw_, route_->q_->cq, route_->q_->cq, &arrived_); }

   private:
    void onArrived(bool ok) {
      if (!ok || route_->q_->closed) {
        delete this;
        return;
      }
      route_->arm();
      rw_.Read(&info_, &read_);
    }
    // The host closing its connection ends the read, often after the queue
    // closed: then the stream is only released.
    void onRead(bool ok) {
      if (route_->q_->closed) {
        delete this;
        return;
      }
      if (ok) {
        rw_.Read(&info_, &read_);
        return;
      }
      rw_.Finish(grpc::Status::OK, &finished_);
    }
    void onFinished(bool) { delete this; }

    BrokerRoute* route_;
    grpc::ServerContext ctx_;
    grpc::ServerAsyncReaderWriter<plugin::ConnInfo, plugin::ConnInfo> rw_;
    plugin::ConnInfo info_;
    Event<Stream> arrived_{this, &Stream::onArrived};
    Event<Stream> read_{this, &Stream::onRead};
    Event<Stream> finished_{this, &Stream::onFinished};
  };

  Queue* q_;
  plugin::GRPCBroker::AsyncService* service_;
};

bool knownHealthService(const std::string& service) { return service.empty() || service == "plugin"; }

}  // namespace

struct AsyncServer::Impl {
  std::function<std::unique_ptr<ProviderServer>()> makeProvider;
  std::unique_ptr<ProviderServer> provider;
  std::promise<void> armed;  // set once every route waits for its first call
  std::function<void()> onShutdownCall;
  tfplugin5::Provider::AsyncService providerService;
  plugin::GRPCController::AsyncService controller;
  plugin::GRPCBroker::AsyncService broker;
  plugin::GRPCStdio::AsyncService stdio;
  grpc::health::v1::Health::AsyncService health;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  WorkerPool pool{kMaxWorkers};
  Queue queue;
  std::vector<std::unique_ptr<Route>> routes;
  std::thread poller;
  grpc::Alarm shutdownAlarm;
  Event<Impl> shutdownEvent{this, &Impl::onShutdown};
  grpc::Alarm closeAlarm;
  Event<Impl> closeEvent{this, &Impl::onClose};

  void onShutdown(bool) {
    queue.shuttingDown = true;
    for (auto& r : routes) r->shuttingDown();
  }
  // The queue shuts down on its own thread, so that no event handled after
  // it can start an operation on it.
  void onClose(bool) {
    queue.closed = true;
    cq->Shutdown();
  }
  void close() { closeAlarm.Set(cq.get(), std::chrono::system_clock::now(), &closeEvent); }

  // A unary method of `service`: `request` is the generated RequestX, and
  // `handler` the method that serves it.
  template <class Base, class Req, class Resp, class Obj>
  void unary(std::type_identity_t<Base>* service,
             void (Base::*request)(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Resp>*,
                                   grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
             Obj* obj, grpc::Status (Obj::*handler)(grpc::ServerContext*, const Req*, Resp*), Where where) {
    routes.push_back(std::make_unique<UnaryRoute<Req, Resp>>(
        &queue, where,
        [service, request](grpc::ServerContext* c, Req* r, grpc::ServerAsyncResponseWriter<Resp>* w,
                           grpc::ServerCompletionQueue* cq, void* tag) { (service->*request)(c, r, w, cq, cq, tag); },
        [obj, handler](grpc::ServerContext* c, const Req* r, Resp* p) { return (obj->*handler)(c, r, p); }));
  }

  template <class Base, class Req, class Resp>
  void heldStream(std::type_identity_t<Base>* service,
                  void (Base::*request)(grpc::ServerContext*, Req*, grpc::ServerAsyncWriter<Resp>*,
                                        grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
                  std::type_identity_t<std::function<void(const Req&, Resp*)>> first) {
    routes.push_back(std::make_unique<HeldStreamRoute<Req, Resp>>(
        &queue,
        [service, request](grpc::ServerContext* c, Req* r, grpc::ServerAsyncWriter<Resp>* w,
                           grpc::ServerCompletionQueue* cq, void* tag) { (service->*request)(c, r, w, cq, cq, tag); },
        std::move(first)));
  }

  // The launcher's unary calls.
  grpc::Status shutdownCall(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) {
    zlog::Line("tfplugin: shutdown requested by the launcher");
    onShutdownCall();
    return grpc::Status::OK;
  }
  grpc::Status healthCheck(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                           grpc::health::v1::HealthCheckResponse* resp) {
    if (!knownHealthService(req->service())) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    resp->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }

  void buildRoutes() {
    using S = tfplugin5::Provider::AsyncService;
    using P = ProviderServer;
    S* s = &providerService;
    P* p = provider.get();
    unary(s, &S::RequestGetMetadata, p, &P::GetMetadata, Where::Inline);
    unary(s, &S::RequestGetSchema, p, &P::GetSchema, Where::Inline);
    unary(s, &S::RequestPrepareProviderConfig, p, &P::PrepareProviderConfig, Where::Inline);
    unary(s, &S::RequestValidateResourceTypeConfig, p, &P::ValidateResourceTypeConfig, Where::Inline);
    unary(s, &S::RequestValidateDataSourceConfig, p, &P::ValidateDataSourceConfig, Where::Inline);
    unary(s, &S::RequestUpgradeResourceState, p, &P::UpgradeResourceState, Where::Inline);
    unary(s, &S::RequestGetResourceIdentitySchemas, p, &P::GetResourceIdentitySchemas, Where::Inline);
    unary(s, &S::RequestPlanResourceChange, p, &P::PlanResourceChange, Where::Inline);
    unary(s, &S::RequestGetFunctions, p, &P::GetFunctions, Where::Inline);
    // Stop must get through while applies wait on the server: it is what
    // ends their waits.
    unary(s, &S::RequestStop, p, &P::Stop, Where::Inline);
    unary(s, &S::RequestConfigure, p, &P::Configure, Where::Worker);
    unary(s, &S::RequestReadResource, p, &P::ReadResource, Where::Worker);
    unary(s, &S::RequestApplyResourceChange, p, &P::ApplyResourceChange, Where::Worker);
    unary(s, &S::RequestImportResourceState, p, &P::ImportResourceState, Where::Worker);
    unary(s, &S::RequestReadDataSource, p, &P::ReadDataSource, Where::Worker);

    using C = plugin::GRPCController::AsyncService;
    unary(&controller, &C::RequestShutdown, this, &Impl::shutdownCall, Where::Inline);
    using H = grpc::health::v1::Health::AsyncService;
    unary(&health, &H::RequestCheck, this, &Impl::healthCheck, Where::Inline);
    heldStream(&health, &H::RequestWatch,
                  [](const grpc::health::v1::HealthCheckRequest& req, grpc::health::v1::HealthCheckResponse* resp) {
                    resp->set_status(knownHealthService(req.service())
                                         ? grpc::health::v1::HealthCheckResponse::SERVING
                                         : grpc::health::v1::HealthCheckResponse::SERVICE_UNKNOWN);
                  });
    // Logs go to the real stderr, so the stream carries nothing.
    using D = plugin::GRPCStdio::AsyncService;
    heldStream(&stdio, &D::RequestStreamStdio, nullptr);
    routes.push_back(std::make_unique<BrokerRoute>(&queue, &broker));
  }

  void poll() {
    provider = makeProvider();
    buildRoutes();
    for (auto& r : routes) r->arm();
    armed.set_value();
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) static_cast<Tag*>(tag)->proceed(ok);
  }
};

AsyncServer::AsyncServer(std::function<std::unique_ptr<ProviderServer>()> makeProvider,
                         std::function<void()> onShutdownCall)
    : impl_(new Impl) {
  impl_->makeProvider = std::move(makeProvider);
  impl_->onShutdownCall = std::move(onShutdownCall);
  impl_->queue.pool = &impl_->pool;
}

AsyncServer::~AsyncServer() {
  if (impl_->poller.joinable()) {
    // Not shut down through shutdown(): the server is gone with its calls.
    impl_->armed.get_future().wait();
    impl_->pool.stop();
    impl_->close();
    impl_->poller.join();
  }
}

void AsyncServer::addTo(grpc::ServerBuilder& builder) {
  builder.RegisterService(&impl_->providerService);
  builder.RegisterService(&impl_->controller);
  builder.RegisterService(&impl_->broker);
  builder.RegisterService(&impl_->stdio);
  builder.RegisterService(&impl_->health);
  impl_->cq = builder.AddCompletionQueue();
  impl_->queue.cq = impl_->cq.get();
}

void AsyncServer::start() {
  impl_->poller = std::thread([impl = impl_.get()] { impl->poll(); });
}

void AsyncServer::shutdown(grpc::Server& server, std::chrono::milliseconds grace) {
  // Requests made after the queue shut down would be refused; let the
  // queue's thread finish making them first.
  impl_->armed.get_future().wait();
  impl_->shutdownAlarm.Set(impl_->cq.get(), std::chrono::system_clock::now(), &impl_->shutdownEvent);
  server.Shutdown(std::chrono::system_clock::now() + grace);
  impl_->pool.stop();
  impl_->close();
  impl_->poller.join();
}

}  // namespace tfplugin
