// Waiting for a few sockets at once, as poll(2) waits: the client's
// connection beside the descriptors of its cancellations, or the name
// look-up's queries.
//
// Linux has poll(2) itself. On Windows a cancellation's descriptor is a
// socket too, so one Winsock wait covers them all; it is select() rather
// than WSAPoll, which up to Windows 10 version 2004 (and on Server 2019)
// never reports a connect that failed: a refused port would wait out the
// whole timeout instead of trying the next address at once.
//
// Thread safety: no shared state.
#pragma once

#include "common/platform_net.h"

#ifndef _WIN32
#include <poll.h>
#endif

#include <cstddef>

namespace api {

// A socket as the system's poll entry holds it (an int on Linux, a SOCKET
// on Windows).
using NativeSocket = decltype(pollfd::fd);
// No socket: an entry holding it is passed over.
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// An entry watching fd (a socket or a cancellation's descriptor, -1: none)
// for `events` (POLLIN, POLLOUT).
inline pollfd WatchFor(long long fd, short events) {
  pollfd p{};
  p.fd = fd < 0 ? kNoSocket : static_cast<NativeSocket>(fd);
  p.events = events;
  p.revents = 0;
  return p;
}

// Waits until one of the n entries is ready or timeoutMs passes (-1: no
// limit), and sets each entry's revents: POLLIN, POLLOUT, or POLLERR (on
// Windows: a connect that failed). The number of entries ready, 0 on a
// timeout, -1 on failure (zplatform::LastSocketError()). With no socket to
// watch it only sleeps, as poll(2) does.
int WaitSockets(pollfd* fds, std::size_t n, int timeoutMs);

}  // namespace api
