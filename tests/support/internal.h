// Pieces of the test client shared between its source files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tfclient::internal {

// Standard base64, padding optional (the handshake line drops it).
bool DecodeBase64(const std::string& text, std::string* out);
// DER of the first certificate in `pem`; empty when there is none.
std::string PemToDer(const std::string& pem);
std::string DerToPem(const std::string& der);

// A child process with its standard streams on pipes. stdout is split into
// its first line (the handshake) and the rest; stderr is collected whole.
class Process {
 public:
  ~Process();
  // Returns an error text, empty on success.
  std::string spawn(const std::string& binary, const std::string& workDir,
                    const std::vector<std::string>& env, const std::string& stdinText,
                    const std::string& logFile);
  // Waits for the first stdout line. False on timeout or end of output.
  bool firstLine(std::chrono::milliseconds timeout, std::string* line);
  // From the spawn to the arrival of the first line.
  std::chrono::microseconds firstLineDelay() const;
  // Non-blocking reap; true once the process has ended.
  bool exited();
  // Waits up to `timeout` for the exit.
  bool waitExit(std::chrono::milliseconds timeout);
  void kill();
  int exitStatus();  // -1 while running
  int pid() const { return pid_; }
  // The text so far, including what is waiting in the pipe.
  std::string stderrText();
  std::string stdoutText();

 private:
  void readLoop(int fd, bool isStdout);
  // False at end of file. Called with mu_ held.
  bool drainLocked(int fd, bool isStdout);
  void take(const char* data, size_t n, bool isStdout);
  void joinReaders();

  int pid_ = -1;
  std::chrono::steady_clock::time_point spawned_, lineAt_;
  std::mutex reapMu_;  // guards status_ and reaping
  int status_ = -1;
  mutable std::mutex mu_;
  std::condition_variable lineCv_;
  std::string head_;  // stdout before the first newline
  bool haveLine_ = false;
  bool stdoutClosed_ = false;
  std::string stdout_;
  std::string stderr_;
  int logFd_ = -1;
  int outFd_ = -1, errFd_ = -1;  // read ends while open; guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace tfclient::internal
