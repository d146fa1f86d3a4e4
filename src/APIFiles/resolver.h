// Host names to addresses for the API client's connections.
//
// The release binary is one static executable meant to run on any Linux, so
// it cannot use the C library's resolver: that one loads the name-service
// modules the host's /etc/nsswitch.conf names (mdns, sss, resolve, ...) as
// shared objects of the host's own C library, which a static program of
// another C library version cannot safely load. c-ares reads /etc/hosts and
// /etc/resolv.conf itself and asks the DNS servers directly, the same on
// every host. An address literal is used as it is.
//
// Thread safety: Resolve may be called from any number of threads at once;
// each call uses a resolver of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace zcommon {
class Cancellation;
}

namespace api {

// The addresses `host` names, in the order to try them, each with `port`.
// Empty with *error set ("lookup <host>: <reason>") when there are none or
// the lookup failed; it waits at most for the resolver's own time-outs and
// the deadline, and gives up early when the current thread's cancellation
// or `also` (the API client's own, may be null) fires.
std::vector<boost::asio::ip::tcp::endpoint> Resolve(
    const std::string& host, int port, std::string* error, const zcommon::Cancellation* also = nullptr,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace api
