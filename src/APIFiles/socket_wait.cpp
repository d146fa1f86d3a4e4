#include "APIFiles/socket_wait.h"

namespace api {

#ifdef _WIN32

int WaitSockets(pollfd* fds, std::size_t n, int timeoutMs) {
  // Winsock's fd_set is a list of up to FD_SETSIZE (64) sockets, not a
  // bitmap: any socket value fits, and the client watches a handful.
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  std::size_t watched = 0;
  for (std::size_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd == kNoSocket || (fds[i].events & (POLLIN | POLLOUT)) == 0) continue;
    if (++watched > FD_SETSIZE) {
      WSASetLastError(WSAEINVAL);
      return -1;
    }
    if (fds[i].events & POLLIN) FD_SET(fds[i].fd, &readable);
    // A failed connect is reported in the exception set alone.
    if (fds[i].events & POLLOUT) {
      FD_SET(fds[i].fd, &writable);
      FD_SET(fds[i].fd, &failed);
    }
  }
  if (watched == 0) {
    // select() refuses empty sets; poll(2) sleeps.
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  timeval tv{};
  tv.tv_sec = timeoutMs < 0 ? 0 : timeoutMs / 1000;
  tv.tv_usec = timeoutMs < 0 ? 0 : (timeoutMs % 1000) * 1000;
  const int r = ::select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return -1;
  if (r == 0) return 0;
  int ready = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (fds[i].fd == kNoSocket) continue;
    if ((fds[i].events & POLLIN) && FD_ISSET(fds[i].fd, &readable)) fds[i].revents |= POLLIN;
    if (fds[i].events & POLLOUT) {
      if (FD_ISSET(fds[i].fd, &writable)) fds[i].revents |= POLLOUT;
      if (FD_ISSET(fds[i].fd, &failed)) fds[i].revents |= POLLERR;
    }
    if (fds[i].revents != 0) ++ready;
  }
  return ready;
}

#else

int WaitSockets(pollfd* fds, std::size_t n, int timeoutMs) {
  return ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
}

#endif

}  // namespace api
