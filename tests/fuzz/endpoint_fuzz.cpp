// The plug-in's endpoint fed HTTP/2 frames: the client preface, then the
// input as the bytes that follow it on one connection, through the
// connection's session and the call dispatch as the loop drives them (read,
// dispatch, flush), in reads of a size the input's first byte sets. Calls
// that reach a worker run a small provider's handlers; every input ends with
// its calls cancelled and the connection dropped, as a vanished peer's would.
// Crashes, leaks and UBSan reports are the findings.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nghttp2/nghttp2.h>

#include "tfplugin/call_dispatch.h"
#include "tfplugin/h2_connection.h"
#include "tfplugin/provider_server.h"
#include "tfplugin/rpc_methods.h"

namespace {

using namespace tfplugin;

Provider fuzzProvider() {
  Provider p;
  Schema name;
  name.kind = AttrKind::String;
  name.optional = true;
  p.schema["name"] = name;
  Resource r;
  r.schema["name"] = name;
  r.create = r.read = r.update = r.del = [](const CallContext&, const ResourceRequest&, ResourceResponse&) {};
  p.resources["fz_thing"] = r;
  p.configure = [](const CallContext&, const ConfigureRequest&, ConfigureResponse& resp) {
    resp.meta = std::make_shared<int>(0);
  };
  return p;
}

struct World {
  ProviderServer provider{fuzzProvider()};
  rpc::MethodTable methods = rpc::BuildMethods(&provider);
  CallDispatch calls{EndpointLimits{}, [] {}};
  h2::Budget budget;
  nghttp2_session_callbacks* callbacks = h2::MakeCallbacks();
  nghttp2_option* options = h2::MakeOptions();
  World() {
    calls.setMethods(&methods);
    // Small, so that inputs reach the refusals.
    budget.perConnection = 64 * 1024;
    budget.perProcess = 128 * 1024;
  }
};

World& world() {
  static World* w = new World();  // outlives every input; never torn down
  return *w;
}

void drain(int fd) {
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto conn = std::make_shared<h2::Conn>();
  conn->fd = sv[0];
  conn->handshaken = true;
  conn->budget = &w.budget;
  if (!conn->start(w.callbacks, w.options)) {
    close(sv[1]);
    return 0;
  }
  const size_t chunk = size ? 1 + size_t(data[0]) * 16 : 1;
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (size > 1) bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t off = 0; off < bytes.size(); off += chunk) {
    const size_t n = std::min(chunk, bytes.size() - off);
    std::lock_guard<std::mutex> lock(conn->mu);
    if (nghttp2_session_mem_recv(conn->h2, reinterpret_cast<const uint8_t*>(bytes.data() + off), n) < 0)
      break;
    if (!conn->ready.empty()) w.calls.dispatch(conn);
    if (conn->closed || !conn->flush()) break;
    drain(sv[1]);
    if (!conn->writable()) break;  // as the loop does once the socket takes more
  }
  w.calls.cancelAll("the fuzz input ended");
  w.calls.waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  {
    std::lock_guard<std::mutex> lock(conn->mu);
    conn->closed = true;
    conn->cancelCalls("the connection to the client closed");
  }
  conn.reset();
  close(sv[1]);
  return 0;
}
