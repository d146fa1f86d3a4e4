#pragma once
// The socket names (inet_pton, AF_INET, AF_INET6, in6_addr, socket, send,
// recv) and the few socket calls Linux and Windows spell differently: the
// POSIX headers on Linux, Winsock's on Windows, where the functions are in
// ws2_32. Winsock's headers bring <windows.h>: through common/win32.h,
// without the macros that break standard C++.
//
// A socket is held as an int on both: Winsock's SOCKET is a handle, and
// handles fit in 32 bits, which Windows keeps so for 32-bit processes to
// share them; INVALID_SOCKET as an int is -1, as on Linux.
//
// Thread safety: every function here may be called from any thread.
#ifdef _WIN32
#include "common/win32.h"
// After common/win32.h, which sets how <windows.h> is read.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif
#include <string>

namespace zplatform {

// Makes the socket calls usable: Winsock must be started once in a process
// before its first socket call (WSAStartup), while Linux needs nothing.
// True when sockets can be used. Cheap after the first call.
inline bool EnsureSockets() {
#ifdef _WIN32
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    // Never cleaned up: the sockets live to the process's end.
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
#else
  return true;
#endif
}

inline int CloseSocket(int s) {
#ifdef _WIN32
  return closesocket(static_cast<SOCKET>(s));
#else
  return ::close(s);
#endif
}

// The error of the calling thread's last failed socket call: Winsock keeps
// it apart from errno.
inline int LastSocketError() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

// Whether `err` (LastSocketError()) says a non-blocking socket would have
// had to wait.
inline bool WouldBlock(int err) {
#ifdef _WIN32
  return err == WSAEWOULDBLOCK;
#else
  return err == EAGAIN || err == EWOULDBLOCK;
#endif
}

// Whether `err` says a signal cut the call short, which Winsock's
// non-blocking calls never are.
inline bool Interrupted(int err) {
#ifdef _WIN32
  (void)err;
  return false;
#else
  return err == EINTR;
#endif
}

// What `err` (LastSocketError()) means, in words.
inline std::string SocketErrorText(int err) {
#ifdef _WIN32
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string out = n && text ? std::string(text, n) : "error " + std::to_string(err);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
    out.pop_back();
  return out;
#else
  return std::strerror(err);
#endif
}

#ifdef _WIN32
// Makes `s` non-blocking; when that fails, closes it and leaves the failure
// as LastSocketError().
inline bool NonBlockingOrClosed(SOCKET s) {
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) == 0) return true;
  const int err = WSAGetLastError();
  closesocket(s);
  WSASetLastError(err);
  return false;
}
#endif

// A stream socket of `family` that does not block and is not handed to the
// programs the process starts; -1 (LastSocketError()) when none can be made.
inline int StreamSocket(int family) {
#ifdef _WIN32
  if (!EnsureSockets()) return -1;
  SOCKET s = WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET || !NonBlockingOrClosed(s)) return -1;
  return static_cast<int>(s);
#else
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#endif
}

// Accepts a connection on the listening socket `s` as StreamSocket() makes
// them (non-blocking, not inherited); -1 (LastSocketError()) when none.
inline int AcceptSocket(int s) {
#ifdef _WIN32
  SOCKET c = ::accept(static_cast<SOCKET>(s), nullptr, nullptr);
  if (c == INVALID_SOCKET) return -1;
  // Set here rather than trusted to come from the listener. Not being
  // inherited is best effort: where a layered provider makes the SOCKET
  // no kernel handle, the call fails, and the socket is still usable.
  if (!NonBlockingOrClosed(c)) return -1;
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(c);
#else
  return ::accept4(s, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
}

}  // namespace zplatform
