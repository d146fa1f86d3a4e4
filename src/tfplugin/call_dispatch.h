// Call dispatch of the plug-in's endpoint: what becomes of a request once
// its headers or its body came. It is refused with a status, held open (the
// launcher's streams), run on the loop's thread, or handed to a worker. Each
// call gets a cancellation (its client's deadline from grpc-timeout; cancelled
// when the stream is reset, the connection goes or the plug-in shuts down),
// handed to its handler, which passes it down to the provider's callbacks in
// their call context, so that the API client ends its waits with it.
//
// Locking: dispatch() runs on the loop's thread with the connection's mu
// held; workers take that mu to answer. runMu_ guards live_, the calls a
// worker owes an answer (queued or running); it is never held
// while a connection's mu is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "common/cancel.h"
#include "tfplugin/endpoint_limits.h"
#include "tfplugin/h2_connection.h"
#include "tfplugin/rpc_methods.h"
#include "tfplugin/worker_pool.h"

namespace tfplugin {

class CallDispatch {
 public:
  CallDispatch(const EndpointLimits& limits, std::function<void()> onShutdownCall);
  void setMethods(const rpc::MethodTable* methods) { methods_ = methods; }

  // Serves the streams the last bytes moved on (conn->ready). conn->mu held.
  void dispatch(const std::shared_ptr<h2::Conn>& conn);

  // New calls are answered UNAVAILABLE from now on.
  void refuseNew() { refusing_ = true; }
  // Waits until no call is owed an answer by a worker, at most until
  // `deadline`; true when none is.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);
  // Cancels every call a worker owes an answer (running or queued).
  void cancelAll(const std::string& why);
  // Joins the workers (nothing runs), or lets go of them (a call would not
  // end; the process ends at once).
  void stop() { pool_.stop(); }
  void abandon() { pool_.abandon(); }

 private:
  void serve(const std::shared_ptr<h2::Conn>& conn, h2::Stream* s);
  bool checkHeaders(h2::Conn* c, h2::Stream* s);
  void runOnWorker(const std::shared_ptr<h2::Conn>& conn, h2::Stream* s, const rpc::Method& m,
                   std::string in);
  void finished(zcommon::Cancellation* cancel);

  const EndpointLimits limits_;
  std::function<void()> onShutdownCall_;
  const rpc::MethodTable* methods_ = nullptr;
  std::atomic<bool> refusing_{false};
  WorkerPool pool_;

  std::mutex runMu_;
  std::condition_variable runCv_;
  std::unordered_set<zcommon::Cancellation*> live_;
};

}  // namespace tfplugin
