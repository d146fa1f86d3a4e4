// The plug-in's gRPC endpoint: HTTP/2 (nghttp2) over TLS (OpenSSL) on the
// unix socket the handshake line names, driven by one event-loop thread.
//
// Terraform's calls are small and come one at a time per resource, with
// long pauses between them, so every call meets a sleeping process. What a
// call costs is then mostly the wake-ups and hand-offs around it: here a
// request is read, decoded and answered by the thread that epoll woke, and
// the calls that wait on the network (Configure, reads, applies, imports,
// data sources) run on a bounded pool of long-lived workers that write their
// answers themselves, so no other thread is woken for them. A task wait of
// minutes never holds the loop.
//
// Served: the tfplugin5.Provider methods (handled by ProviderServer), and
// what the launcher uses besides (controller Shutdown, health Check and
// Watch, the stdio and broker streams, which carry nothing here).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY
struct x509_st;      // OpenSSL's X509

namespace tfplugin {

class ProviderServer;

struct RpcServerOptions {
  std::string socketPath;
  // With mutual TLS: our certificate and key, as OpenSSL objects (no PEM
  // to decode again), and the launcher's certificate (DER), the only client
  // certificate accepted. No certificate: plain HTTP/2, for a launcher that
  // does not ask for TLS.
  std::shared_ptr<x509_st> cert;
  std::shared_ptr<evp_pkey_st> key;
  std::string clientDer;
};

class RpcServer {
 public:
  // `makeProvider` runs on the loop's thread before it takes the first
  // call, so the provider may still be under construction when the server
  // starts listening. `onShutdownCall` runs (on the loop's thread, once the
  // answer is on its way) when the launcher's controller asks the plug-in to
  // shut down.
  RpcServer(std::function<std::unique_ptr<ProviderServer>()> makeProvider, std::function<void()> onShutdownCall);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Sets up TLS and listens on the socket (mode 0600). False, with the
  // reason in *error, when it cannot.
  bool listen(const RpcServerOptions& options, std::string* error);
  // Starts the loop's thread, which gets the provider and then serves.
  void start();
  // Refuses new calls, lets the running ones finish (waiting up to `grace`
  // before the workers are joined regardless), ends the held streams and
  // closes every connection.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tfplugin
