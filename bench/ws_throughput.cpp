// Throughput of wsConn with 64 KiB binary messages through a loopback Beast
// echo server, against raw TCP echoing the same bytes on the same machine.
// Usage: ws_throughput [MiB]   (default 256 MiB each way)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ws_test_server.h"
#include "ws_conn.h"

namespace {

// Message size for both runs; the default 256 MiB makes 4096 messages.
constexpr size_t kMsg = 64 * 1024;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Returns seconds for `count` messages out and back.
double wsRun(size_t count) {
  nvtest::WsTestServer srv;
  auto r = nv::wsConn::dial("ws://127.0.0.1:" + std::to_string(srv.port()) + "/");
  if (!r.ok()) throw std::runtime_error(r.error().text);
  auto& c = *r.value();
  std::string msg(kMsg, '\x5a');
  auto t0 = Clock::now();
  // Writing on its own thread lets sends and echoed reads overlap. The timer stops when the last
  // echo is read, before the writer is joined.
  std::jthread writer([&] {
    for (size_t i = 0; i < count; ++i) {
      if (!c.writeBinary(msg).ok()) return;
    }
  });
  for (size_t i = 0; i < count; ++i) {
    auto m = c.read();
    // A read error or a message of the wrong size aborts the whole benchmark through the catch in
    // main.
    if (!m.ok() || m->data.size() != kMsg) throw std::runtime_error("ws echo failed");
  }
  auto t1 = Clock::now();
  writer.join();
  c.close();
  return seconds(t0, t1);
}

// send may write fewer bytes than asked, so it loops. MSG_NOSIGNAL makes a closed peer an error
// return instead of SIGPIPE.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Owns one descriptor and closes it on destruction. Copying is deleted so the descriptor is closed
// only once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

double tcpRun(size_t count) {
  Fd lis(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lis.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lis.get(), 1))
    throw std::runtime_error("listen");
  // The zero initialiser left the port at 0, so the kernel picked a free one, and getsockname
  // reads it back.
  socklen_t len = sizeof a;
  ::getsockname(lis.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const size_t total = count * kMsg;
  std::jthread echo([&] {
    Fd s(::accept(lis.get(), nullptr, nullptr));
    std::string buf(kMsg, '\0');
    // The echo counts bytes, not messages, since recv may return any part of the stream. It stops
    // after count×kMsg bytes or on error.
    for (size_t done = 0; done < total;) {
      ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
      if (n <= 0 || !sendAll(s.get(), buf.data(), static_cast<size_t>(n))) return;
      done += static_cast<size_t>(n);
    }
  });
  Fd c(::socket(AF_INET, SOCK_STREAM, 0));
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  // TCP_NODELAY turns off Nagle's batching of small segments on the client side.
  int one = 1;
  ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string msg(kMsg, '\x5a');
  auto t0 = Clock::now();
  // Declared after c, so this writer is joined before c is closed. The echo thread likewise ends
  // before lis is closed.
  std::jthread writer([&] {
    for (size_t i = 0; i < count; ++i) {
      if (!sendAll(c.get(), msg.data(), msg.size())) return;
    }
  });
  std::string buf(kMsg, '\0');
  for (size_t got = 0; got < total;) {
    ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
    if (n <= 0) throw std::runtime_error("tcp echo failed");
    got += static_cast<size_t>(n);
  }
  auto t1 = Clock::now();
  return seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // 256 MiB / 64 KiB = 4096 messages, and the warm-up uses a sixteenth of that, 256.
  size_t count = mib * 1024 * 1024 / kMsg;
  try {
    wsRun(count / 16);  // warm up
    double ws = wsRun(count);
    double tcp = tcpRun(count);
    // Decimal megabytes: 4096 × 65536 bytes is about 268 MB.
    double mb = static_cast<double>(count * kMsg) / 1e6;
    std::printf("64 KiB messages, %zu each way (%.0f MB), echoed over 127.0.0.1\n", count, mb);
    std::printf("wsConn + Beast echo: %8.1f MB/s  %8.0f msg/s\n", mb / ws, count / ws);
    std::printf("raw TCP echo:        %8.1f MB/s\n", mb / tcp);
    // The seconds are inverted: ws throughput over raw throughput is tcp/ws, so 0.25 s raw against
    // 0.5 s ws prints 0.50.
    std::printf("ratio ws/raw:        %8.2f\n", tcp / ws);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws_throughput: %s\n", e.what());
    return 1;
  }
  return 0;
}
