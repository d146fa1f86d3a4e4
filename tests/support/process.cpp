// Launching the plug-in: a child process on pipes, like the launcher's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace tfclient::internal {

namespace {

// Resetting the descriptor to -1 makes a second call harmless and keeps a reused number from being
// closed by mistake.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Folds both ways of ending into one number, as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

Process::~Process() {
  if (pid_ > 0 && !exited()) {
    kill();
  }
  // Needed even when the child ended by itself, because destroying a joinable thread terminates
  // the program. It also comes before closing the log, which the stderr reader writes to.
  joinReaders();
  closeFd(logFd_);
}

// Starts the child, then three threads: one feeds stdin and two read stdout and stderr. On failure
// pid_ stays -1, which exited() and kill() treat as nothing to wait for.
std::string Process::spawn(const std::string& binary, const std::string& workDir,
                           const std::vector<std::string>& env, const std::string& stdinText,
                           const std::string& logFile) {
  if (!logFile.empty()) {
    logFd_ = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd_ < 0) return "cannot open log file " + logFile + ": " + std::strerror(errno);
  }
  int in[2], out[2], err[2];
  // Close-on-exec, so that plug-ins started at the same time by other
  // threads do not inherit each other's pipes (and never see end of file).
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    return std::string("pipe: ") + std::strerror(errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates made by dup2 do not carry close-on-exec, so the child keeps exactly these three
  // streams.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The directory changes in the child before the program is executed, so a relative `binary` is
  // resolved from workDir.
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());

  std::vector<char*> argv{const_cast<char*>(binary.c_str()), nullptr};
  // The child sees only the variables in `env`; nothing is inherited from the test process.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Taken before the spawn, so firstLineDelay() includes the time to create the process.
  spawned_ = std::chrono::steady_clock::now();
  int rc = ::posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return "cannot start " + binary + ": " + std::strerror(rc);
  }
  pid_ = pid;

  int inFd = in[1];
  threads_.emplace_back([inFd, text = stdinText] {
    // A plug-in that never reads must not block us: the write runs here.
    ::signal(SIGPIPE, SIG_IGN);
    // A pipe may take only part of the text, so the loop goes on from `done`. If the child has
    // closed its end, the write fails instead of raising a fatal signal, and the rest is dropped.
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(inFd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(inFd);
  });
  int outFd = out[0], errFd = err[0];
  // Set before the readers start: each reader resets its descriptor to -1 when it ends, and a
  // later assignment here would bring back a closed one.
  outFd_ = outFd;
  errFd_ = errFd;
  threads_.emplace_back([this, outFd] { readLoop(outFd, true); });
  threads_.emplace_back([this, errFd] { readLoop(errFd, false); });
  return "";
}

// All reads of a pipe happen under mu_ and without blocking, so that a
// reader asking for the text so far can drain the pipe itself: whatever the
// plug-in wrote before answering an RPC is then there to see, instead of
// waiting for this thread to be scheduled.
bool Process::drainLocked(int fd, bool isStdout) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The pipe is empty for now but still open, so the caller should keep polling.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    take(buf, size_t(n), isStdout);
  }
}

// Sorts a chunk into the right buffer; the caller holds mu_. The first line may arrive in pieces
// or together with later output: "ab\ncd" leaves "ab" in head_ and "cd" in stdout_.
void Process::take(const char* data, size_t n, bool isStdout) {
  if (!isStdout) {
    stderr_.append(data, n);
    if (logFd_ >= 0) {
      // A failed log write is ignored, since the text is already kept in stderr_.
      ssize_t ignored = ::write(logFd_, data, n);
      (void)ignored;
    }
    return;
  }
  if (haveLine_) {
    stdout_.append(data, n);
    return;
  }
  head_.append(data, n);
  auto nl = head_.find('\n');
  if (nl != std::string::npos) {
    stdout_ = head_.substr(nl + 1);
    head_.resize(nl);
    haveLine_ = true;
    lineAt_ = std::chrono::steady_clock::now();
    lineCv_.notify_all();
  }
}

void Process::readLoop(int fd, bool isStdout) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Waits without holding mu_, so stderrText() and stdoutText() can drain the pipe meanwhile. If
    // they empty it first, the drain below simply finds nothing.
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (r < 0 || !drainLocked(fd, isStdout)) break;
  }
  // The descriptor is forgotten and closed under one lock, so no other thread can read from a
  // closed or reused number.
  std::lock_guard<std::mutex> lock(mu_);
  (isStdout ? outFd_ : errFd_) = -1;
  ::close(fd);
  // Wakes firstLine() when the output ends without a newline; otherwise it would sit out its whole
  // timeout.
  if (isStdout) {
    stdoutClosed_ = true;
    lineCv_.notify_all();
  }
}

// Leaves head_ in place, so it can be called again. Text that ends without a newline does not
// count as a line.
bool Process::firstLine(std::chrono::milliseconds timeout, std::string* line) {
  std::unique_lock<std::mutex> lock(mu_);
  lineCv_.wait_for(lock, timeout, [&] { return haveLine_ || stdoutClosed_; });
  if (!haveLine_) return false;
  *line = head_;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

std::chrono::microseconds Process::firstLineDelay() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!haveLine_) return std::chrono::microseconds(0);
  return std::chrono::duration_cast<std::chrono::microseconds>(lineAt_ - spawned_);
}

// Once a status is stored, waitpid is not called again: the child is reaped and its pid may belong
// to another process. A process that never started counts as ended.
bool Process::exited() {
  std::lock_guard<std::mutex> lock(reapMu_);
  if (pid_ <= 0) return true;
  if (status_ >= 0) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decodeStatus(st);
    return true;
  }
  return false;
}

// Polls every 200 microseconds and checks for the exit before the deadline, so a zero timeout
// still reports a child that has ended. On timeout the child keeps running.
bool Process::waitExit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // After the join all output has been collected, so the texts read next are complete.
  joinReaders();
  return true;
}

void Process::kill() {
  {
    std::lock_guard<std::mutex> lock(reapMu_);
    if (pid_ <= 0 || status_ >= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    // SIGKILL cannot be caught, so this blocking wait is expected to be short; it is repeated only
    // when a signal interrupts it.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = decodeStatus(st);
  }
  // Runs after reapMu_ is released, so other threads can ask for the exit status while the readers
  // finish.
  joinReaders();
}

int Process::exitStatus() {
  // Must come before the lock, because exited() takes the same non-recursive mutex.
  exited();
  std::lock_guard<std::mutex> lock(reapMu_);
  return status_;
}

// Must not be called with mu_ held: the readers need it to finish. Clearing the list makes
// repeated calls harmless.
void Process::joinReaders() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::string Process::stderrText() {
  std::lock_guard<std::mutex> lock(mu_);
  if (errFd_ >= 0) drainLocked(errFd_, false);
  return stderr_;
}

// Returns only what follows the first line, so it stays empty until that line is complete.
std::string Process::stdoutText() {
  std::lock_guard<std::mutex> lock(mu_);
  if (outFd_ >= 0) drainLocked(outFd_, true);
  return stdout_;
}

}  // namespace tfclient::internal
