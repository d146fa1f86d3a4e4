// A descriptor that a poll sees readable once it has been signalled: how a
// thread blocked in poll() beside its sockets is woken by another one (a
// cancelled call, a command for an event loop). An eventfd on Linux; on
// Windows, where WSAPoll watches sockets only, the read end of a connected
// pair of loopback sockets.
//
// Thread safety: signal() from any thread at any time; fd() once made is
// fixed; clear() from the thread that polls.
#pragma once

namespace zcommon {

class Wake {
 public:
  // fd() is -1 when the descriptor could not be made (out of descriptors):
  // callers then fall back to waiting at their own pace.
  Wake();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // What to poll for reading; -1 if none. On Windows a SOCKET, for WSAPoll.
  int fd() const { return read_; }
  // Makes fd() readable until clear(); signalling again before that adds
  // nothing. Never blocks.
  void signal();
  // Takes back every signal so far: fd() is no longer readable until the
  // next one.
  void clear();

 private:
  int read_ = -1;
  int write_ = -1;  // Windows: the other end of the pair; Linux: read_'s eventfd
};

}  // namespace zcommon
