#include "common/interrupts.h"

#include <thread>
#include <utility>

#ifdef _WIN32
#include "common/win32.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#else
#include <pthread.h>
#endif

namespace zcommon {

#ifdef _WIN32

namespace {

// What the console's handler thread hands the watching thread. Never
// destroyed: both threads live to the process's end.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<InterruptEvent> queue;  // guarded by mu
  std::function<void(const InterruptEvent&)> handler;
};

Watch* gWatch = nullptr;  // set once, before the console handler is installed

void post(const InterruptEvent& e) {
  std::lock_guard<std::mutex> lock(gWatch->mu);
  gWatch->queue.push_back(e);
  gWatch->cv.notify_one();
}

// Runs on a thread the system starts for each console event. Returning
// TRUE for Ctrl-C and Ctrl-Break keeps the process alive (the default
// handler would end it at once). For a closing console or a shutdown the
// system ends the process as soon as this returns, so it does not: the
// program stops on its own meanwhile, or the system ends it after its
// timeout.
BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      post({InterruptKind::Interrupt, static_cast<int>(type), "CTRL_C_EVENT"});
      return TRUE;
    case CTRL_BREAK_EVENT:
      post({InterruptKind::Terminate, static_cast<int>(type), "CTRL_BREAK_EVENT"});
      return TRUE;
    case CTRL_CLOSE_EVENT:
      post({InterruptKind::Terminate, static_cast<int>(type), "CTRL_CLOSE_EVENT"});
      Sleep(INFINITE);
      return TRUE;
    case CTRL_SHUTDOWN_EVENT:
      post({InterruptKind::Terminate, static_cast<int>(type), "CTRL_SHUTDOWN_EVENT"});
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;  // a log-off: what Windows does by default
  }
}

}  // namespace

void WatchInterrupts(std::function<void(const InterruptEvent&)> handler) {
  gWatch = new Watch;
  gWatch->handler = std::move(handler);
  std::thread([w = gWatch] {
    for (;;) {
      InterruptEvent e{};
      {
        std::unique_lock<std::mutex> lock(w->mu);
        w->cv.wait(lock, [w] { return !w->queue.empty(); });
        e = w->queue.front();
        w->queue.pop_front();
      }
      w->handler(e);
    }
  }).detach();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

HoldInterrupts::HoldInterrupts() {}

HoldInterrupts::~HoldInterrupts() {}

#else

namespace {

sigset_t watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void WatchInterrupts(std::function<void(const InterruptEvent&)> handler) {
  const sigset_t set = watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started after
  std::thread([set, handler = std::move(handler)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;  // only for a set it cannot wait on
      if (sig == SIGINT)
        handler({InterruptKind::Interrupt, sig, "SIGINT"});
      else
        handler({InterruptKind::Terminate, sig, "SIGTERM"});
    }
  }).detach();
}

HoldInterrupts::HoldInterrupts() {
  const sigset_t set = watched();
  pthread_sigmask(SIG_BLOCK, &set, &before_);
}

HoldInterrupts::~HoldInterrupts() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

#endif

}  // namespace zcommon
