// The plug-in's gRPC endpoint: HTTP/2 (nghttp2) over TLS (OpenSSL) on the
// socket the handshake line names (a unix socket; TCP on 127.0.0.1 on
// Windows), driven by one event-loop thread.
//
// Terraform's calls are small and come one at a time per resource, with
// long pauses between them, so every call meets a sleeping process. What a
// call costs is then mostly the wake-ups and hand-offs around it: here a
// request is read, decoded and answered by the thread the poller woke, and
// the calls that wait on the network (Configure, reads, applies, imports,
// data sources) run on a bounded pool of long-lived workers that write their
// answers themselves, so no other thread is woken for them. A task wait of
// minutes never holds the loop.
//
// The parts: h2_connection.h (a connection: socket, TLS, nghttp2 session,
// streams, answers), grpc_wire.h (gRPC framing, status text, grpc-timeout),
// rpc_methods.h (the services and where each method runs), call_dispatch.h
// (what becomes of a request; cancellation; the workers), poller.h (epoll,
// or WSAPoll on Windows). This file: the
// listening socket, the loop, the connections' deadlines and shutdown.
//
// Thread safety: listen(), start() and shutdown() from one thread, in that
// order; interrupt() from any. The provider's stop runs on the loop's thread
// (the Stop call, an interrupt) and on shutdown()'s caller, possibly at the
// same time; the rest happens on the loop's thread and the workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tfplugin/endpoint_limits.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY
struct x509_st;      // OpenSSL's X509

namespace tfplugin {

class ProviderServer;

struct RpcServerOptions {
  // Where to listen: the unix socket at socketPath; when it is empty, TCP
  // on 127.0.0.1 at the first port from minPort to maxPort that is free.
  std::string socketPath;
  int minPort = 0, maxPort = 0;
  // With mutual TLS: our certificate and key, as OpenSSL objects (no PEM
  // to decode again), and the launcher's certificate (DER), the only client
  // certificate accepted. No certificate: plain HTTP/2, for a launcher that
  // does not ask for TLS.
  std::shared_ptr<x509_st> cert;
  std::shared_ptr<evp_pkey_st> key;
  std::string clientDer;

  EndpointLimits limits;
};

class RpcServer {
 public:
  // `makeProvider` runs on the loop's thread before it takes the first
  // call, so the provider may still be under construction when the server
  // starts listening. `onShutdownCall` runs (on the loop's thread, once the
  // answer is on its way) when the launcher's controller asks the plug-in to
  // shut down.
  RpcServer(std::function<std::unique_ptr<ProviderServer>()> makeProvider,
            std::function<void()> onShutdownCall);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Sets up TLS and listens on the socket (a unix socket: mode 0600). False,
  // with the reason in *error, when it cannot.
  bool listen(const RpcServerOptions& options, std::string* error);
  // Where listen() listens: the socket's path, or "127.0.0.1:PORT".
  const std::string& address() const;
  // Starts the loop's thread, which gets the provider and then serves.
  void start();
  // Has the loop's thread stop the provider as Terraform's Stop call does
  // (that call runs there too), and serves on. Safe from any thread once
  // listen() succeeded, and without blocking: before start() the stop
  // waits for the provider.
  void interrupt();
  // Has the loop close the listening socket (new connections are refused)
  // and send GOAWAY; stops the provider as the Stop call does, on the
  // calling thread and at once (the loop may be busy, or answering a Stop
  // call at the same moment); lets the running calls finish for up to
  // `grace`, then cancels what still runs and waits 200 ms more; has the
  // loop end the held streams and close every connection. False when a
  // call still runs after that: its worker is let go, and the caller must
  // end the process at once, without destroying the server.
  bool shutdown(std::chrono::milliseconds grace);

  // The most request and answer bytes the endpoint held at once for its
  // peers' calls (EndpointLimits' budgets), for tests and figures.
  size_t heldPeak() const;

 private:
  bool listenUnix(const std::string& path, std::string* error);
  bool listenTcp(int minPort, int maxPort, std::string* error);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The ports a TCP listener may take, from the launcher's PLUGIN_MIN_PORT and
// PLUGIN_MAX_PORT (unset or empty: 10000 and 25000, as go-plugin has them).
// False, with the reason in *error, when either is not a port number or
// the first is greater.
bool PluginPortRange(const char* min, const char* max, int* lo, int* hi, std::string* error);

}  // namespace tfplugin
