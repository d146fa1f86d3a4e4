#include "tfplugin/poller.h"

#include "common/platform_net.h"

#ifdef _WIN32
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/wake.h"
#else
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

namespace tfplugin {

#ifndef _WIN32

static_assert(Poller::kIn == EPOLLIN && Poller::kOut == EPOLLOUT && Poller::kErr == EPOLLERR &&
                  Poller::kHup == EPOLLHUP,
              "epoll's events pass through unchanged");

struct Poller::Impl {
  int epollFd = -1;
  epoll_event events[64];
};

Poller::Poller() : impl_(new Impl) { impl_->epollFd = epoll_create1(EPOLL_CLOEXEC); }

Poller::~Poller() {
  if (impl_->epollFd >= 0) close(impl_->epollFd);
}

bool Poller::ok() const { return impl_->epollFd >= 0; }

bool Poller::add(int fd, uint32_t events, void* tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  return epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Poller::modify(int fd, uint32_t events, void* tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  epoll_ctl(impl_->epollFd, EPOLL_CTL_MOD, fd, &ev);  // ENOENT once removed: nothing to do
}

void Poller::remove(int fd) { epoll_ctl(impl_->epollFd, EPOLL_CTL_DEL, fd, nullptr); }

void Poller::hangUp(int) {}

int Poller::wait(Event* out, int max, int timeoutMs) {
  const int n = epoll_wait(impl_->epollFd, impl_->events, std::min(max, 64), timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) out[i] = Event{impl_->events[i].data.ptr, impl_->events[i].events};
  return n;
}

#else

namespace {

// How often a socket whose peer ended its sending is polled while it is
// watched for writing: WSAPoll would report its hang-up at once every time,
// so it is polled apart, without waiting, this often.
constexpr int kHungUpPollMs = 10;

}  // namespace

struct Poller::Impl {
  struct Entry {
    int fd;
    uint32_t events;
    void* tag;
    bool peerDone = false;  // its hang-up was reported (as kIn)
    bool shut = false;      // hangUp(): report kHup
  };

  zcommon::Wake wake;  // ends a wait when another thread changed an entry
  std::mutex mu;
  std::vector<Entry> entries;            // guarded by mu
  std::unordered_map<int, size_t> slot;  // fd -> index in entries; guarded by mu
  bool waiting = false;                  // guarded by mu
  size_t start = 0;                      // where the next round begins reporting, for fairness
  // The loop's thread's, for wait(): kept from round to round so that a
  // round allocates nothing.
  std::vector<WSAPOLLFD> fds, apart;
  std::vector<int> shutBefore;

  void changed() {
    if (waiting) wake.signal();
  }
};

Poller::Poller() : impl_(new Impl) { zplatform::EnsureSockets(); }

Poller::~Poller() = default;

bool Poller::ok() const { return impl_->wake.fd() >= 0; }

bool Poller::add(int fd, uint32_t events, void* tag) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->slot.count(fd)) return false;
  impl_->slot[fd] = impl_->entries.size();
  impl_->entries.push_back(Impl::Entry{fd, events, tag});
  impl_->changed();
  return true;
}

void Poller::modify(int fd, uint32_t events, void* tag) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->slot.find(fd);
  if (it == impl_->slot.end()) return;
  Impl::Entry& e = impl_->entries[it->second];
  e.events = events;
  e.tag = tag;
  impl_->changed();
}

void Poller::remove(int fd) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->slot.find(fd);
  if (it == impl_->slot.end()) return;
  const size_t i = it->second;
  impl_->slot.erase(it);
  if (i + 1 != impl_->entries.size()) {
    impl_->entries[i] = impl_->entries.back();
    impl_->slot[impl_->entries[i].fd] = i;
  }
  impl_->entries.pop_back();
}

void Poller::hangUp(int fd) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->slot.find(fd);
  if (it == impl_->slot.end()) return;
  impl_->entries[it->second].shut = true;
  impl_->changed();
}

int Poller::wait(Event* out, int max, int timeoutMs) {
  Impl& s = *impl_;
  // What this round polls: the wake-up socket first, then each entry that
  // can report anything; those whose peer is done and that wait to write,
  // apart and without waiting.
  std::vector<WSAPOLLFD>& fds = s.fds;
  std::vector<WSAPOLLFD>& apart = s.apart;
  std::vector<int>& shutBefore = s.shutBefore;  // reported as shut before the poll
  fds.clear();
  apart.clear();
  shutBefore.clear();
  int ready = 0;
  auto report = [&](Impl::Entry& e, uint32_t ev) {
    if (ev && ready < max) out[ready++] = Event{e.tag, ev};
  };
  {
    std::lock_guard<std::mutex> lock(s.mu);
    fds.push_back(WSAPOLLFD{static_cast<SOCKET>(s.wake.fd()), POLLRDNORM, 0});
    const size_t n = s.entries.size();
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (s.start + k) % n;
      Impl::Entry& e = s.entries[i];
      if (e.shut) {
        report(e, kHup);
        shutBefore.push_back(e.fd);
        continue;
      }
      const short want =
          static_cast<short>(((e.events & kIn) ? POLLRDNORM : 0) | ((e.events & kOut) ? POLLWRNORM : 0));
      if (e.peerDone && !(e.events & kIn)) {
        // Its hang-up is known and it is not read: only whether it takes
        // more, if it has more to send. One watched for nothing is left
        // alone; a reset is then met when it is next written to.
        if (e.events & kOut) {
          apart.push_back(WSAPOLLFD{static_cast<SOCKET>(e.fd), want, 0});
        }
        continue;
      }
      fds.push_back(WSAPOLLFD{static_cast<SOCKET>(e.fd), want, 0});
    }
    if (n) s.start = (s.start + 1) % n;
    s.waiting = true;
  }
  if (ready > 0) {
    timeoutMs = 0;  // hang-ups to report: only what else is ready now
  } else if (!apart.empty() && (timeoutMs < 0 || timeoutMs > kHungUpPollMs)) {
    timeoutMs = kHungUpPollMs;
  }
  int r = 0;
  if (!apart.empty()) {
    r = WSAPoll(apart.data(), static_cast<ULONG>(apart.size()), 0);
    // Each reports its hang-up: only a reset or room to write counts.
    for (const WSAPOLLFD& p : apart)
      if (p.revents & (POLLERR | POLLNVAL | POLLWRNORM)) timeoutMs = 0;
  }
  if (r >= 0) r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  std::lock_guard<std::mutex> lock(s.mu);
  s.waiting = false;
  if (r < 0) return ready > 0 ? ready : -1;
  if (fds[0].revents) s.wake.clear();
  // Entries may have changed while the lock was let go: each is looked up
  // again by its socket, and one removed meanwhile reports nothing.
  auto lookup = [&](SOCKET fd) -> Impl::Entry* {
    auto it = s.slot.find(static_cast<int>(fd));
    return it == s.slot.end() ? nullptr : &s.entries[it->second];
  };
  // Shut down by another thread during the poll (what ended it): reported
  // now rather than on the next round.
  for (Impl::Entry& e : s.entries)
    if (e.shut && std::find(shutBefore.begin(), shutBefore.end(), e.fd) == shutBefore.end()) report(e, kHup);
  for (const WSAPOLLFD& p : apart) {
    Impl::Entry* e = p.revents ? lookup(p.fd) : nullptr;
    if (!e || e->shut) continue;
    uint32_t ev = 0;
    if (p.revents & (POLLERR | POLLNVAL)) ev |= kErr;
    if ((p.revents & POLLWRNORM) && (e->events & kOut)) ev |= kOut;
    report(*e, ev);
  }
  for (size_t k = 1; k < fds.size(); ++k) {
    const WSAPOLLFD& p = fds[k];
    Impl::Entry* e = p.revents ? lookup(p.fd) : nullptr;
    if (!e || e->shut) continue;
    uint32_t ev = 0;
    if (p.revents & (POLLERR | POLLNVAL)) {
      ev = kErr | kHup;  // a reset: as epoll reports one
    } else {
      if ((p.revents & POLLHUP) && !e->peerDone) e->peerDone = true;
      if ((p.revents & (POLLRDNORM | POLLHUP)) && (e->events & kIn)) ev |= kIn;
      if ((p.revents & POLLWRNORM) && (e->events & kOut)) ev |= kOut;
    }
    report(*e, ev);
  }
  return ready;
}

#endif

}  // namespace tfplugin
