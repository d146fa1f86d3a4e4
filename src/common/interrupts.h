// How a program hears that its user or the system wants it to stop:
// "interrupt" is Ctrl-C (SIGINT on Linux, CTRL_C_EVENT on Windows), which
// the terminal or console sends to every process of the command line, the
// plug-ins of a Terraform run included; "terminate" is SIGTERM on Linux, and
// on Windows CTRL_BREAK_EVENT or the console window closing or the system
// shutting down (CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT).
//
// What is done about them (cancel calls, stop a provider) may not be done
// in a signal handler, so the handler runs on a thread of its own: one
// thread, which takes the events one at a time in the order they came.
//
// Thread safety: WatchInterrupts() once per process, from main(), before
// the program starts threads of its own (on Linux the signals are blocked
// in the calling thread, and a thread inherits that from the thread that
// starts it: started before, a thread could take a SIGINT and end the
// process). HoldInterrupts from any thread.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

#include <functional>

namespace zcommon {

enum class InterruptKind { Interrupt, Terminate };

struct InterruptEvent {
  InterruptKind kind;
  // The signal (SIGINT, SIGTERM) on Linux; the console event (CTRL_C_EVENT,
  // ...) on Windows: for an exit status or a log line.
  int code;
  const char* name;  // "SIGINT", "CTRL_C_EVENT", ...
};

// Calls `handler` on the watching thread for each event from now on, for
// the rest of the process. On Windows, a closing console or a shutting-down
// system ends the process once the handler of those returns, or a few
// seconds later: the program has that long to stop on its own.
void WatchInterrupts(std::function<void(const InterruptEvent&)> handler);

// Within its scope, threads the calling thread starts will not take the
// signals WatchInterrupts() watches, whether or not it was called yet: for
// threads started before main() (static initialisers). Nothing on Windows,
// where console events come on a thread the system makes for them.
class HoldInterrupts {
 public:
  HoldInterrupts();
  ~HoldInterrupts();
  HoldInterrupts(const HoldInterrupts&) = delete;
  HoldInterrupts& operator=(const HoldInterrupts&) = delete;

 private:
#ifndef _WIN32
  sigset_t before_;  // the calling thread's mask before
#endif
};

}  // namespace zcommon
