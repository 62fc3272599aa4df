// Child processes for tests: started with an argument list, killed and reaped
// when the object goes, so no test leaves a process behind.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nvtest {

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unsetEnv;
  std::string workDir;
  std::string stdoutFile;      // empty: inherit
  std::string stderrFile;      // empty: inherit
  bool captureStdout = false;  // read through a pipe with readLine()
};

class Process {
 public:
  Process(std::vector<std::string> argv, ProcessOptions opt = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  // Exit code, or 128+signal; nullopt when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // One line from the captured standard output; nullopt on end or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

// A free TCP port on 127.0.0.1 (bound, read, released).
int freePort();

// Polls until pred() holds or the time is up.
template <class F>
bool waitUntil(F pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace nvtest

#include <thread>
template <class F>
bool nvtest::waitUntil(F pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}
