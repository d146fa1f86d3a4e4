// How the plug-in's gRPC calls are served: one completion queue and the one
// thread that polls it. Calls that never wait on the network (schemas,
// validation, plans, state upgrades, Stop, the launcher's health and
// controller calls) run inline on that thread; calls that do (Configure,
// reads, applies, imports, data sources) go to a bounded pool of long-lived
// workers, so Terraform's parallel calls run at once and a task wait of
// minutes never holds up the queue. No thread is started or ended per call,
// and each method reuses its call objects.
//
// The logic of each provider call stays in ProviderServer's handler methods;
// this only routes calls to them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace grpc {
class Server;
class ServerBuilder;
}  // namespace grpc

namespace tfplugin {

class ProviderServer;

class AsyncServer {
 public:
  // `makeProvider` runs on the queue's thread before it takes the first
  // call, so the provider may still be under construction when the server
  // starts. `onShutdownCall` runs (on the queue's thread) when the
  // launcher's controller asks the plug-in to shut down.
  AsyncServer(std::function<std::unique_ptr<ProviderServer>()> makeProvider, std::function<void()> onShutdownCall);
  ~AsyncServer();
  AsyncServer(const AsyncServer&) = delete;
  AsyncServer& operator=(const AsyncServer&) = delete;

  // Registers the services and the completion queue; before BuildAndStart.
  void addTo(grpc::ServerBuilder& builder);
  // Once the server is built: starts the queue's thread, which gets the
  // provider, waits for the first calls and polls.
  void start();
  // Ends the streams held open (stdio, health watch), shuts `server` down
  // (calls still running get up to `grace`), then stops the workers and
  // drains the queue.
  void shutdown(grpc::Server& server, std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tfplugin
