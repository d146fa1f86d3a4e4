// Readiness of the endpoint's sockets for its one loop: epoll on Linux;
// WSAPoll over the registered sockets on Windows, which has no epoll.
// Level-triggered on both: a socket is reported as long as it is ready for
// what it is watched for.
//
// What Windows reports differently, made to read as Linux does:
// - the peer's end of its sending (FIN) is POLLHUP there, where epoll
//   reports the socket readable (the read then sees EOF): it is reported as
//   kIn, so a peer that half-closed still gets its answers. WSAPoll reports
//   it again on every poll, also for a socket watched for nothing; after
//   the first report such a socket is not polled again unless watched for
//   writing (see wait()).
// - a socket shut down on this side is not reported at all: hangUp() has
//   the next wait report it.
//
// Thread safety: wait() from the loop's thread only; add(), remove() from
// the loop's thread; modify() and hangUp() from any thread (a worker that
// writes an answer), and a wait under way sees their change at once.
#pragma once

#include <cstdint>
#include <memory>

namespace tfplugin {

class Poller {
 public:
  // The values epoll gives these, so that on Linux they pass through.
  static constexpr uint32_t kIn = 0x001;
  static constexpr uint32_t kOut = 0x004;
  static constexpr uint32_t kErr = 0x008;
  static constexpr uint32_t kHup = 0x010;

  struct Event {
    void* tag;
    uint32_t events;  // kIn, kOut, kErr, kHup
  };

  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // False when the poller could not be made (out of descriptors).
  bool ok() const;

  // Watches `fd` for `events` (kIn, kOut or none); kErr and kHup come
  // whatever is watched. `tag` comes back with its events.
  bool add(int fd, uint32_t events, void* tag);
  // Watches an added `fd` for `events` instead; nothing for one not added
  // (or removed meanwhile).
  void modify(int fd, uint32_t events, void* tag);
  void remove(int fd);
  // After a shutdown() of `fd` on this side: the loop learns of it as of a
  // hang-up (epoll sees that itself; WSAPoll does not).
  void hangUp(int fd);

  // Waits up to `timeoutMs` (-1: no limit) and fills `out` with up to `max`
  // events; their count, 0 on timeout or when a signal or a change from
  // another thread cut the wait short, -1 when the poller failed.
  int wait(Event* out, int max, int timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tfplugin
