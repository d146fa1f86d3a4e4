#include "tfplugin/call_dispatch.h"

#include <string_view>

#include "tfplugin/grpc_wire.h"

namespace tfplugin {

namespace {

using rpc::Status;
using rpc::StatusCode;
using Clock = std::chrono::steady_clock;

// What a call gets that was cancelled before its handler ran: its deadline
// passed while it waited, or its client or the plug-in gave up on it.
Status notRun(const zcommon::Cancellation& c) {
  if (c.deadline() && Clock::now() >= *c.deadline())
    return Status(StatusCode::DEADLINE_EXCEEDED, "the call's deadline passed before it ran");
  return Status(StatusCode::CANCELLED, "the call was cancelled before it ran: " + c.reason());
}

constexpr const char* kOneMessage = "grpc: a unary request must hold exactly one message";

std::string mib(size_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

// What a call gets that does not fit what the plug-in holds for its peers.
Status overBudget(const h2::Conn& c) {
  return Status(StatusCode::RESOURCE_EXHAUSTED,
                "the plug-in is busy: it holds " + mib(c.held.load()) + " of this connection's calls and " +
                    mib(c.budget->held.load()) + " in all (at most " + mib(c.budget->perConnection) +
                    " and " + mib(c.budget->perProcess) + "); try again once its answers have been read");
}

// The status of a request refused while it came in.
Status refusal(const h2::Conn& c, const h2::Stream& s) {
  switch (s.refused) {
    case h2::Refusal::TooLarge:
      return wire::TooLarge(s.declared);
    case h2::Refusal::OverBudget:
      return overBudget(c);
    default:
      return Status(StatusCode::INTERNAL, kOneMessage);
  }
}

// What a call gets that comes once shutdown began.
Status shuttingDown() { return Status(StatusCode::UNAVAILABLE, "the plug-in is shutting down"); }

// Longer than a year: as good as no deadline, and now + it must not overflow.
constexpr std::chrono::nanoseconds kNoDeadline = std::chrono::hours(24 * 365);

}  // namespace

CallDispatch::CallDispatch(const EndpointLimits& limits, std::function<void()> onShutdownCall)
    : limits_(limits), onShutdownCall_(std::move(onShutdownCall)), pool_(limits.workers, limits.queued) {}

void CallDispatch::dispatch(const std::shared_ptr<h2::Conn>& conn) {
  h2::Conn* c = conn.get();
  std::vector<int32_t> ready;
  ready.swap(c->ready);
  for (int32_t id : ready) {
    h2::Stream* s = c->find(id);
    if (!s) continue;
    if (s->held) {  // the broker's client closed its side: the stream ends
      if (s->held->kind == rpc::Kind::Broker && s->remoteClosed) h2::EndHeld(c, s);
      continue;
    }
    // (A stream may be listed twice: its headers and its end in one read.)
    if (s->answered || s->cancel) continue;  // answered, or on a worker
    serve(conn, s);
  }
}

// The request's headers decide whether it can be served at all; false when
// they refused it (and answered). c->mu held.
bool CallDispatch::checkHeaders(h2::Conn* c, h2::Stream* s) {
  s->checked = true;
  if (refusing_) {
    h2::TrailersOnly(c, s, shuttingDown());
    return false;
  }
  // gRPC's own answer to what is not gRPC at all.
  if (!s->grpcContent) {
    h2::AnswerHttp(c, s, 415);
    return false;
  }
  if (!s->post) {
    h2::TrailersOnly(c, s, Status(StatusCode::INTERNAL, "not a gRPC request"));
    return false;
  }
  auto it = methods_->find(s->path);
  if (it == methods_->end()) {
    h2::TrailersOnly(c, s, Status(StatusCode::UNIMPLEMENTED, "unknown method " + s->path));
    return false;
  }
  if (!s->encoding.empty() && s->encoding != "identity") {
    h2::TrailersOnly(c, s,
                     Status(StatusCode::UNIMPLEMENTED,
                            "grpc: compressed requests are not accepted (grpc-encoding " + s->encoding + ")"),
                     "identity");
    return false;
  }
  if (s->hasTimeout) {
    auto t = wire::ParseTimeout(s->timeout);
    if (!t) {
      h2::TrailersOnly(c, s, Status(StatusCode::INTERNAL, "grpc: malformed grpc-timeout " + s->timeout));
      return false;
    }
    if (*t < kNoDeadline) s->deadline = Clock::now() + *t;
  }
  s->method = &it->second;
  return true;
}

// A stream the last bytes moved on: its headers came, its body ended, or its
// message's prefix declared too much. c->mu held.
void CallDispatch::serve(const std::shared_ptr<h2::Conn>& conn, h2::Stream* s) {
  h2::Conn* c = conn.get();
  if (!s->checked && !checkHeaders(c, s)) {
    h2::StopRequest(c, s);
    return;
  }
  const rpc::Method& m = *s->method;
  if (m.kind == rpc::Kind::Broker) {  // bidirectional: opened before any message
    s->held = &m;
    if (s->remoteClosed) h2::EndHeld(c, s);  // and closed at once: nothing to wait for
    return;
  }
  if (s->refused != h2::Refusal::None) {  // refused as it came, before the rest comes
    h2::TrailersOnly(c, s, refusal(*c, *s));
    h2::StopRequest(c, s);
    return;
  }
  if (!s->remoteClosed) return;  // the body is still coming
  if (refusing_) {
    h2::TrailersOnly(c, s, shuttingDown());
    return;
  }
  if (s->in.size() < 5) {
    h2::TrailersOnly(c, s, Status(StatusCode::INTERNAL, "grpc: the request holds no message"));
    return;
  }
  if (s->in[0] != 0) {
    h2::TrailersOnly(c, s, Status(StatusCode::UNIMPLEMENTED, "grpc: compressed messages are not accepted"),
                     "identity");
    return;
  }
  if (s->in.size() != 5 + s->declared) {
    h2::TrailersOnly(c, s, Status(StatusCode::INTERNAL, kOneMessage));
    return;
  }
  // Answers its peer has not taken yet fill the budget: no call runs for it
  // (nor for anyone while the plug-in's is full) until they go out.
  if (c->overBudget(s->reserved)) {
    h2::TrailersOnly(c, s, overBudget(*c));
    return;
  }
  // The request's bytes leave the stream, which may be gone before a
  // worker answers; the message is read where it lies, after its prefix.
  std::string in = std::move(s->in);
  const std::string_view msg = std::string_view(in).substr(5);
  if (m.kind == rpc::Kind::HeldStream) {
    s->held = &m;
    std::string first;
    if (m.first && m.first(msg, &first)) h2::AnswerMessage(c, s, std::move(first));
    return;
  }
  if (m.where == rpc::Where::Worker || (in.size() > limits_.inlineMax && !m.shutdownCall)) {
    runOnWorker(conn, s, m, std::move(in));
    return;
  }
  zcommon::Cancellation cancel(s->deadline);
  std::string frame;
  Status st;
  if (cancel.cancelled()) {
    st = notRun(cancel);
  } else {
    st = m.unary(cancel, msg, &frame);
  }
  h2::Answer(c, s, st, std::move(frame));
  if (m.shutdownCall) {
    c->flush();
    onShutdownCall_();
  }
}

void CallDispatch::runOnWorker(const std::shared_ptr<h2::Conn>& conn, h2::Stream* s, const rpc::Method& m,
                               std::string in) {
  auto cancel = std::make_shared<zcommon::Cancellation>(s->deadline);
  // The request's budget goes with its bytes, given back once its answer
  // is made (and counted in its place).
  const size_t reserved = s->reserved;
  {
    std::lock_guard<std::mutex> lock(runMu_);
    live_.insert(cancel.get());
  }
  const int32_t sid = s->id;
  const rpc::Method* mp = &m;
  auto posted = pool_.post([this, conn, sid, mp, cancel, reserved, in = std::move(in)]() mutable {
    std::string frame;
    Status st;
    // A call reset or expired while it waited for a worker is not run.
    if (cancel->cancelled()) {
      st = notRun(*cancel);
    } else {
      st = mp->unary(*cancel, std::string_view(in).substr(5), &frame);
    }
    std::string().swap(in);
    {
      std::lock_guard<std::mutex> lock(conn->mu);
      conn->release(reserved);
      --conn->inFlight;
      if (!conn->closed) {
        if (h2::Stream* s = conn->find(sid)) {
          s->cancel.reset();
          h2::Answer(conn.get(), s, st, std::move(frame));
        }
        if (!conn->flush())
          conn->closeLocked("the connection to the client failed");
        else if (conn->readDone && conn->drained())
          conn->closeLocked("the client closed the connection");  // it sends no more, and all is answered
      }
    }
    finished(cancel.get());
  });
  if (posted == WorkerPool::Post::Taken) {
    s->reserved = 0;
    s->cancel = std::move(cancel);
    ++conn->inFlight;
    return;
  }
  finished(cancel.get());
  if (posted == WorkerPool::Post::Full)
    h2::TrailersOnly(conn.get(), s,
                     Status(StatusCode::RESOURCE_EXHAUSTED,
                            "the plug-in is busy: " + std::to_string(pool_.maxThreads()) + " calls run and " +
                                std::to_string(pool_.maxQueued()) + " wait; try again later"));
  else
    h2::TrailersOnly(conn.get(), s, shuttingDown());
}

void CallDispatch::finished(zcommon::Cancellation* cancel) {
  std::lock_guard<std::mutex> lock(runMu_);
  live_.erase(cancel);
  if (live_.empty()) runCv_.notify_all();
}

bool CallDispatch::waitIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(runMu_);
  return runCv_.wait_until(lock, deadline, [&] { return live_.empty(); });
}

void CallDispatch::cancelAll(const std::string& why) {
  std::lock_guard<std::mutex> lock(runMu_);
  for (zcommon::Cancellation* c : live_) c->cancel(why);
}

}  // namespace tfplugin
