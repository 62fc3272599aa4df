/*
 * Starts a child with fork and execvp, applying environment changes, working directory and output
 * redirection in the child before the exec. The child leads its own process group, so the
 * destructor can kill the whole group and then reap the child. status_ caches the result once
 * waitpid reports it, and running, wait, signal and the destructor all consult it. With
 * captureStdout the parent keeps the pipe's read end, which readLine splits into lines.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace nvtest {

Process::Process(std::vector<std::string> argv, ProcessOptions opt) {
  int pipeFds[2] = {-1, -1};
  // The pipe is O_CLOEXEC; dup2 onto fd 1 gives a copy without that flag, so only standard output
  // survives the exec.
  if (opt.captureStdout && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // A new process group lets the destructor signal the child and anything it starts in one kill.
    setpgid(0, 0);
    for (const auto& name : opt.unsetEnv) unsetenv(name.c_str());
    for (const auto& [k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
    // 126 marks a failed chdir and 127 a failed exec, both seen by the test as exit codes.
    if (!opt.workDir.empty() && chdir(opt.workDir.c_str()) != 0) _exit(126);
    if (opt.captureStdout) {
      dup2(pipeFds[1], 1);
    } else if (!opt.stdoutFile.empty()) {
      int fd = open(opt.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, 1);
    }
    if (!opt.stderrFile.empty()) {
      int fd = open(opt.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (opt.captureStdout) {
    // The parent drops the write end so readLine sees end of stream once the child side closes its
    // copies.
    close(pipeFds[1]);
    outFd_ = pipeFds[0];
  }
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), outFd_(o.outFd_), buf_(std::move(o.buf_)), status_(o.status_) {
  // The moved-from object gets -1 so its destructor kills and closes nothing.
  o.pid_ = -1;
  o.outFd_ = -1;
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) close(outFd_);
}

bool Process::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Example: a child killed by SIGKILL (9) reports 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Polls the child every 10 ms until it ends or the time runs out.
    usleep(10000);
  }
  return status_;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (outFd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{outFd_, POLLIN, 0};
    // A timeout or poll error ends the wait with nullopt; data stays buffered for the next call.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char tmp[4096];
    ssize_t n = read(outFd_, tmp, sizeof tmp);
    if (n <= 0) {
      // At the end a last line may come without its line end.
      if (n == 0 && !buf_.empty()) return std::exchange(buf_, std::string());
      return std::nullopt;
    }
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

// Binding port 0 makes the kernel choose a port, which is read and then released by closing the
// socket.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace nvtest
