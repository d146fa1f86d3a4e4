#include "common/wake.h"

#include "common/platform_net.h"

#ifndef _WIN32
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace zcommon {

#ifdef _WIN32

namespace {

// A connected pair of loopback sockets, both non-blocking: through a
// listener on an ephemeral port that lives only until the pair is made.
// Another local process could connect to that port first, so the accepted
// end must be the one the other end's address names.
bool socketPair(int* readEnd, int* writeEnd) {
  int listener = zplatform::StreamSocket(AF_INET);
  if (listener < 0) return false;
  int client = -1, server = -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  bool ok = bind(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(static_cast<SOCKET>(listener), 1) == 0 &&
            getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) client = zplatform::StreamSocket(AF_INET);
  if (client >= 0 &&
      connect(static_cast<SOCKET>(client), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK)
    ok = false;
  sockaddr_in mine{};
  int mineLen = sizeof mine;
  if (ok && client >= 0 &&
      getsockname(static_cast<SOCKET>(client), reinterpret_cast<sockaddr*>(&mine), &mineLen) == 0) {
    // The connect is under way on loopback: the listener takes it within
    // microseconds; a second at most before giving up.
    for (int tries = 0; tries < 1000 && server < 0; ++tries) {
      WSAPOLLFD p{static_cast<SOCKET>(listener), POLLRDNORM, 0};
      if (WSAPoll(&p, 1, 1) < 0) break;
      sockaddr_in peer{};
      int peerLen = sizeof peer;
      SOCKET s = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&peer), &peerLen);
      if (s == INVALID_SOCKET) continue;
      if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
        u_long on = 1;
        ioctlsocket(s, FIONBIO, &on);
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        server = static_cast<int>(s);
      } else {
        closesocket(s);  // someone else's connection
      }
    }
  }
  zplatform::CloseSocket(listener);
  if (server < 0) {
    if (client >= 0) zplatform::CloseSocket(client);
    return false;
  }
  // The signals are single bytes, written rarely: each should reach the
  // reader at once rather than wait for Nagle's delay.
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(client), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
             sizeof on);
  *readEnd = server;
  *writeEnd = client;
  return true;
}

}  // namespace

Wake::Wake() {
  int r = -1, w = -1;
  if (socketPair(&r, &w)) {
    read_ = r;
    write_ = w;
  }
}

Wake::~Wake() {
  if (read_ >= 0) zplatform::CloseSocket(read_);
  if (write_ >= 0) zplatform::CloseSocket(write_);
}

void Wake::signal() {
  if (write_ < 0) return;
  const char one = 1;
  // A full buffer means unread signals are there already: the reader is
  // readable whatever this send does.
  send(static_cast<SOCKET>(write_), &one, 1, 0);
}

void Wake::clear() {
  if (read_ < 0) return;
  char buf[256];
  while (recv(static_cast<SOCKET>(read_), buf, sizeof buf, 0) > 0) {
  }
}

#else

Wake::Wake() {
  read_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  write_ = read_;
}

Wake::~Wake() {
  if (read_ >= 0) ::close(read_);
}

void Wake::signal() {
  if (write_ < 0) return;
  uint64_t one = 1;
  // Only fails when the counter would overflow, which it cannot in any
  // number of signals a process makes before a clear().
  [[maybe_unused]] ssize_t n = ::write(write_, &one, sizeof one);
}

void Wake::clear() {
  if (read_ < 0) return;
  uint64_t n;
  // The counter goes back to zero in one read.
  [[maybe_unused]] ssize_t r = ::read(read_, &n, sizeof n);
}

#endif

}  // namespace zcommon
