/*
 * Runs a loopback HTTP CONNECT proxy: a background thread accepts connections and gives each its
 * own thread. That thread reads the request head, records the request line and Proxy-Authorization
 * value under the mutex, then answers 405, 407, 502 or 200. After a 200 it relays bytes both ways
 * between the client and a new loopback connection to the requested port. Every blocking wait also
 * watches the read end of a shared pipe, so closing its write end in the destructor makes all
 * threads return before they are joined.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nvtest {

namespace {

// Owns one descriptor and closes it when destroyed; -1 means none. Move assignment swaps, so the
// descriptor held before is closed when the moved-from object dies.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Returns a connected socket or -1; only the port varies, the address is always loopback whatever
// host the client named.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct ConnectProxy::Impl {
  ConnectProxyOptions opt;
  Fd listener;
  int wake[2] = {-1, -1};  // closing the write end wakes every poll
  int port = 0;
  mutable std::mutex mu;
  // Every parsed request head, including ones later refused; guarded by mu.
  std::vector<Request> seen;
  // Only the accept thread appends here, and the destructor joins that thread before walking the
  // list.
  std::vector<std::thread> threads;
  std::thread acceptThread;

  explicit Impl(ConnectProxyOptions o) : opt(std::move(o)) {
    // The pipe exists before the accept thread starts, so every poll has a valid wake[0].
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel choose; getsockname then reads the chosen port back.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener.get(), 16) != 0)
      throw std::runtime_error("proxy listen");
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  // Closing the write end first makes wake[0] readable, so acceptLoop, each serve and each pump
  // return; only then can the threads be joined, and wake[0] is closed last because they poll it
  // until then.
  ~Impl() {
    ::close(wake[1]);
    acceptThread.join();
    for (auto& t : threads) t.join();
    ::close(wake[0]);
  }

  // Waits for fd to be readable; false when the proxy is stopping.
  bool waitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      // A failed poll, such as one interrupted by a signal, is simply retried.
      if (r < 0) continue;
      // The wake pipe is checked first, so stopping wins even when fd also has data.
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  void acceptLoop() {
    while (waitReadable(listener.get())) {
      int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      threads.emplace_back([this, c] { serve(Fd(c)); });
    }
  }

  void serve(Fd client) {
    std::string head;
    char buf[65536];
    // Reads until the blank line that ends the head; a client may send tunnel bytes in the same
    // read, which end up past that line.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!waitReadable(client.get())) return;
      ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n") + 4;
    // Bytes after the head belong to the tunnel and are forwarded upstream once it is open.
    std::string early = head.substr(end);
    head.resize(end);
    Request req;
    req.requestLine = head.substr(0, head.find("\r\n"));
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // The header name is compared case-insensitively and leading spaces are dropped from the
      // value; if the header repeats, the last one wins.
      if (lower(line.substr(0, colon)) == "proxy-authorization") {
        size_t v = line.find_first_not_of(' ', colon + 1);
        req.proxyAuthorization = v == std::string::npos ? "" : line.substr(v);
      }
    }
    {
      // Recorded before any reply, so refused requests also appear in requests().
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(req);
    }
    auto reply = [&](const std::string& r) { sendAll(client.get(), r.data(), r.size()); };
    if (req.requestLine.rfind("CONNECT ", 0) != 0) {
      return reply("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    }
    if (!opt.requireAuth.empty() && req.proxyAuthorization != opt.requireAuth) {
      return reply(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
          "realm=\"t\"\r\nContent-Length: 4\r\n\r\ndeny");
    }
    // Example: "CONNECT name:8443 HTTP/1.1" gives target "name:8443" and port 8443; the host part
    // is never used.
    std::string target = req.requestLine.substr(8, req.requestLine.find(' ', 8) - 8);
    int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
    Fd upstream(connectLoopback(port));
    if (upstream.get() < 0) return reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    reply("HTTP/1.1 200 Connection established\r\n\r\n");
    if (!early.empty() && !sendAll(upstream.get(), early.data(), early.size())) return;
    pump(client.get(), upstream.get());
  }

  void pump(int a, int b) {
    char buf[65536];
    // Whichever socket is readable is copied to the other; the wake pipe ends the relay when the
    // proxy stops.
    pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents) return;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // End of stream or a failed send on either side shuts down both sockets, so each peer sees
        // the tunnel close; the Fd owners in serve close them afterwards.
        if (n <= 0 || !sendAll(p[1 - i].fd, buf, static_cast<size_t>(n))) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }
};

ConnectProxy::ConnectProxy(ConnectProxyOptions opt)
    : impl_(std::make_unique<Impl>(std::move(opt))) {}
ConnectProxy::~ConnectProxy() = default;

int ConnectProxy::port() const { return impl_->port; }
std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<ConnectProxy::Request> ConnectProxy::requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->seen;
}

}  // namespace nvtest
