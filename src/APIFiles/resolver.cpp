/*
 * Resolves a host name with c-ares, driven by a poll loop on the calling thread. Resolve answers
 * an address literal at once; otherwise it opens a channel of its own, starts one query and waits
 * on the channel's sockets beside the cancellation descriptors. c-ares delivers the outcome
 * through onAddresses, which fills the Lookup on Resolve's stack and ends the loop. Only the
 * library's one-time set-up is shared between calls.
 */
#include "APIFiles/resolver.h"

#include <ares.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "APIFiles/socket_wait.h"
#include "common/cancel.h"
#include "common/platform_net.h"

namespace api {

namespace {

namespace ip = boost::asio::ip;

// Where the callback leaves its result for Resolve. The status means something only once done is
// set.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<ip::tcp::endpoint> endpoints;
};

// Runs on the thread inside a c-ares call, so Lookup needs no lock. It owns result and must free
// it; a failed lookup may bring none, but done is set before that check so that the loop still
// ends.
void onAddresses(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    ip::tcp::endpoint ep;
    if (n->ai_family == AF_INET || n->ai_family == AF_INET6) {
      // An address longer than the endpoint's storage would overrun it in the memcpy below.
      if (static_cast<std::size_t>(n->ai_addrlen) > ep.capacity()) continue;
      std::memcpy(ep.data(), n->ai_addr, n->ai_addrlen);
      ep.resize(n->ai_addrlen);
      lookup->endpoints.push_back(ep);
    }
  }
  ares_freeaddrinfo(result);
}

// c-ares's global state is made once; before 1.23 its set-up is not safe
// to run from two threads at once. On Windows ARES_LIB_INIT_ALL holds
// ARES_LIB_INIT_WIN32 (the system's random source for query ids), and
// c-ares leaves starting Winsock to the program.
int libraryStatus() {
  // The static's initialisation makes concurrent first callers wait for one set-up. A failure is
  // kept too: later lookups by name report the same status.
  static const int status =
      zplatform::EnsureSockets() ? ares_library_init(ARES_LIB_INIT_ALL) : ARES_ENOTINITIALIZED;
  return status;
}

}  // namespace

std::vector<ip::tcp::endpoint> Resolve(const std::string& host, int port, std::string* error,
                                       const zcommon::Cancellation* also,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::string what = "lookup " + host + ": ";
  boost::system::error_code ec;
  ip::address literal = ip::make_address(host, ec);
  // A literal needs neither c-ares nor the network, so it works even when the library's set-up
  // failed.
  if (!ec) return {ip::tcp::endpoint(literal, static_cast<unsigned short>(port))};

  if (int status = libraryStatus(); status != ARES_SUCCESS) {
    *error = what + ares_strerror(status);
    return {};
  }
  // Declared before the channel: destroying the channel runs the callback of
  // a query still open, which writes here.
  Lookup lookup;
  ares_channel channel = nullptr;
  ares_options options{};
  if (int status = ares_init_options(&channel, &options, 0); status != ARES_SUCCESS) {
    *error = what + ares_strerror(status);
    return {};
  }
  // Destroys the channel on every return below, and before lookup goes, as locals are destroyed in
  // reverse order.
  std::unique_ptr<ares_channeldata, void (*)(ares_channel)> owner(channel, ares_destroy);

  ares_addrinfo_hints hints{};
  // Asks for IPv4 and IPv6 addresses alike.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is the port in digits, so no service name has to be looked up.
  hints.ai_flags = ARES_AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  // The callback may run before this returns, for instance when the hosts file has the answer;
  // done is then already set and the loop is skipped.
  ares_getaddrinfo(channel, host.c_str(), service.c_str(), &hints, onAddresses, &lookup);

  const zcommon::Cancellation* cancel = zcommon::CurrentCancellation();
  while (!lookup.done) {
    for (const zcommon::Cancellation* c : {cancel, also}) {
      if (c != nullptr && c->cancelled()) {
        *error = what + c->reason();
        return {};  // destroying the channel ends the query (its callback runs then)
      }
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      *error = what + "no answer in time";
      return {};
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // The sockets can change as c-ares retries or moves to another server, so the set is rebuilt
    // on each pass.
    const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(WatchFor(static_cast<long long>(socks[i]), events));
    }
    // Entries from this index on are cancellation descriptors: they only wake the wait and must
    // not be handed to c-ares. The check at the top of the loop acts on them.
    const size_t queries = fds.size();
    if (cancel != nullptr && cancel->fd() >= 0) fds.push_back(WatchFor(cancel->fd(), POLLIN));
    if (also != nullptr && also->fd() >= 0) fds.push_back(WatchFor(also->fd(), POLLIN));

    timeval cap{1, 0};
    timeval tv{};
    ares_timeout(channel, &cap, &tv);
    int waitMs = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    if (cancel != nullptr && cancel->deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          cancel->remaining(std::chrono::milliseconds(waitMs)));
      waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a zero wait; a
      // deadline already past is clamped to 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, waitMs));
    }
    int n = WaitSockets(fds.data(), fds.size(), waitMs);
    if (n < 0) {
      const int err = zplatform::LastSocketError();
      // An interrupted wait is no failure: it falls through to the time-out handling and goes
      // round again.
      if (!zplatform::Interrupted(err)) {
        *error = what + zplatform::SocketErrorText(err);
        return {};
      }
    }
    if (n <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (size_t i = 0; i < queries; ++i) {
      const short r = fds[i].revents;
      // An error or hang-up counts as readable so that c-ares reads the socket and notices the
      // failure; otherwise poll would keep returning at once for it.
      ares_process_fd(channel, (r & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (r & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  if (lookup.status != ARES_SUCCESS) {
    *error = what + ares_strerror(lookup.status);
    return {};
  }
  // A lookup can succeed and still leave nothing usable, but callers are promised an error text
  // with an empty result.
  if (lookup.endpoints.empty()) {
    *error = what + "no address";
    return {};
  }
  return lookup.endpoints;
}

}  // namespace api
