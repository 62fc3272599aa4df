// Relay benchmarks against a running norvanta-service that this program starts:
//   throughput  64 KiB binary messages viewer → host, beside socat forwarding raw TCP
//   pairs       N host/viewer pairs at 10 fps of 180 KB frames: fps, latency, CPU, memory
//   slow        frame age at a viewer that takes one frame every 500 ms
// The ends are minimal WebSocket clients on plain sockets (no read-ahead), so
// what is measured is the relay. Figures go to standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_client.h"
#include "wire.h"

// Passed to posix_spawnp so the service and socat get this process's environment.
extern char** environ;

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Hosts and viewers run as threads of this one process on the same steady clock. One stamp sent in
// a frame and subtracted on receipt therefore gives end-to-end latency.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch())
      .count();
}

// Binding port 0 lets the kernel choose. The number is read and the socket closed so a child can
// listen there.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // No Nagle delay, so a frame header goes out at once rather than waiting to join the payload.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Probes every 20 ms until the deadline passes.
bool waitPort(int port, std::chrono::milliseconds t) {
  auto end = clk::now() + t;
  while (clk::now() < end) {
    int fd = connectTo(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A child process, killed and reaped when it goes.
class child {
 public:
  explicit child(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stderr goes to /dev/null. A failed spawn leaves pid_ at -1; the destructor then
    // does nothing, and startService's port wait times out.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// CPU seconds (user + system) and resident KiB of a process.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // Parsing starts after the last ')' because the command name may contain spaces.
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string tok;
  unsigned long long ut = 0, st = 0;
  // Fields 14 and 15 are user and system clock ticks; the first token read is field 3.
  for (int i = 3; i <= 15 && in >> tok; ++i) {
    if (i == 14) ut = std::stoull(tok);
    if (i == 15) st = std::stoull(tok);
  }
  // Seconds, e.g. 450 ticks at 100 a second gives 4.5.
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}
// VmRSS in KiB from /proc, or 0 when the process or line is missing.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Minimal WebSocket client: masked frames out (mask key 0, so building a frame
// costs no XOR pass here; the relay still unmasks), whole messages in, pings answered.

class rawWS {
 public:
  ~rawWS() {
    if (fd_ >= 0) close(fd_);
  }
  // Sends the upgrade request and reads until the blank line ending the reply. Only the status
  // line is checked for 101. Bytes past the header stay buffered for the first read.
  bool open(int port) {
    fd_ = connectTo(port);
    if (fd_ < 0) return false;
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(req)) return false;
    size_t end;
    while ((end = view().find("\r\n\r\n")) == std::string_view::npos) {
      if (!fill()) return false;
    }
    bool ok = view().substr(0, 12) == "HTTP/1.1 101";
    consume(end + 4);
    return ok;
  }
  void setRcvBuf(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // The FIN bit is always set and the mask bit is set in the length byte. Lengths under 126 fit 7
  // bits, under 65536 take 16 bits, and larger ones take 64 bits big-endian. For example, a
  // 180001-byte frame has a 2 + 8 + 4 = 14-byte header.
  static std::string header(uint8_t opcode, size_t n) {
    std::string h;
    h.push_back(static_cast<char>(0x80 | opcode));
    if (n < 126) {
      h.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      h.push_back(static_cast<char>(0x80 | 126));
      h.push_back(static_cast<char>(n >> 8));
      h.push_back(static_cast<char>(n & 0xff));
    } else {
      h.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
    }
    h.append(4, '\0');  // mask key 0
    return h;
  }
  bool sendMessage(uint8_t opcode, std::string_view payload) {
    // Keeps a header and its payload together when read() answers a ping while another thread
    // sends on the same connection.
    std::lock_guard lock(writeMu_);
    return sendAll(header(opcode, payload.size())) && sendAll(payload);
  }
  bool sendText(std::string_view t) { return sendMessage(0x1, t); }
  bool sendBinary(std::string_view b) { return sendMessage(0x2, b); }

  // One whole data message; pings are answered on the way. False at close or error.
  bool read(bool& binary, std::string& out) {
    // Fragments append to out until a frame with FIN set. Continuation frames (opcode 0) keep the
    // binary flag from the first frame.
    out.clear();
    for (;;) {
      while (avail() < 2) {
        if (!fill()) return false;
      }
      uint8_t b0 = uint8_t(at(0)), b1 = uint8_t(at(1));
      // A 7-bit length of 126 means 2 more length bytes, and 127 means 8, so the header is 2, 4 or
      // 10 bytes.
      size_t n = b1 & 0x7f, hl = 2;
      if (n == 126) hl = 4;
      if (n == 127) hl = 10;
      while (avail() < hl) {
        if (!fill()) return false;
      }
      if (n == 126) n = (size_t(uint8_t(at(2))) << 8) | uint8_t(at(3));
      if (n == 127) {
        n = 0;
        for (size_t i = 0; i < 8; ++i) n = (n << 8) | uint8_t(at(2 + i));
      }
      // fill is asked for exactly the missing bytes, so a large message grows the buffer in one
      // step.
      while (avail() < hl + n) {
        if (!fill(hl + n - avail())) return false;
      }
      uint8_t op = b0 & 0x0f;
      std::string_view body(buf_.data() + head_ + hl, n);
      // A ping's body is copied out and echoed as a pong. Reading then goes on to the next frame.
      if (op == 0x9) {
        std::string pong(body);
        consume(hl + n);
        if (!sendMessage(0xA, pong)) return false;
        continue;
      }
      // A close frame ends reading with false; no close is sent back.
      if (op == 0x8) return false;
      if (op == 0xA) {
        consume(hl + n);
        continue;
      }
      if (op != 0) binary = op == 0x2;
      out.append(body);
      consume(hl + n);
      if (b0 & 0x80) return true;
    }
  }
  // Shutting the socket makes a read blocked in another thread return false, so reader threads can
  // be joined.
  void shut() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool sendAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return true;
  }
  size_t avail() const { return tail_ - head_; }
  char at(size_t i) const { return buf_[head_ + i]; }
  std::string_view view() const { return {buf_.data() + head_, avail()}; }
  // When everything is consumed both indexes go back to 0, so the next fill writes at the start
  // without a move.
  void consume(size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Moves the unread bytes to the front only when less than max(want, 64 KiB) is free past tail_.
  // The buffer then grows to at least that much room. One recv follows; end of stream or error
  // returns false.
  bool fill(size_t want = 65536) {
    if (head_ > 0 && buf_.size() - tail_ < std::max<size_t>(want, 65536)) {
      std::memmove(buf_.data(), buf_.data() + head_, avail());
      tail_ -= head_;
      head_ = 0;
    }
    size_t room = std::max<size_t>(want, 65536);
    if (buf_.size() - tail_ < room) buf_.resize(tail_ + room);
    ssize_t n = recv(fd_, buf_.data() + tail_, buf_.size() - tail_, 0);
    if (n <= 0) return false;
    tail_ += size_t(n);
    return true;
  }

  int fd_ = -1;
  std::vector<char> buf_;
  size_t head_ = 0, tail_ = 0;
  std::mutex writeMu_;
};

// ---------------------------------------------------------------------------

struct service {
  // The port is chosen before the service starts.
  int port = 0;
  std::unique_ptr<child> proc;
  std::string api() const { return "http://127.0.0.1:" + std::to_string(port) + "/api"; }
};

// Appends extra to the listen and in-memory database options. The benchmark ends if the port is
// not accepting within 10 s.
service startService(const std::string& bin, const std::vector<std::string>& extra) {
  service s;
  s.port = freePort();
  std::vector<std::string> argv{bin, "--listen", "127.0.0.1:" + std::to_string(s.port), "--db",
                                ":memory:"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  s.proc = std::make_unique<child>(argv);
  if (!waitPort(s.port, 10s)) {
    std::fprintf(stderr, "norvanta-service did not start\n");
    std::exit(1);
  }
  return s;
}

struct pairEnds {
  std::unique_ptr<rawWS> host, viewer;
};

// Registers two installations, shares, connects and pairs both ends.
bool openPair(const service& s, pairEnds& p) {
  // Two installations are registered, the first made a host, and the second connects to it with
  // the host's public id and password.
  std::string hostID, viewerID, pid, pw, sid;
  auto reg = [&](std::string& id) {
    return nv::apiPost(s.api(), "/v1/installations/register",
                       {{"installation_id", ""}, {"hostname", "bench"}, {"os_info", "linux/amd64"}},
                       nv::replyFields{{"installation_id", &id}})
        .ok();
  };
  if (!reg(hostID) || !reg(viewerID)) return false;
  if (!nv::apiPost(s.api(), "/v1/device/host", {{"installation_id", hostID}, {"display_name", "b"}},
                   nv::replyFields{{"public_id", &pid}, {"password", &pw}})
           .ok()) {
    return false;
  }
  if (!nv::apiPost(s.api(), "/v1/session/connect",
                   {{"installation_id", viewerID}, {"public_id", pid}, {"password", pw}},
                   nv::replyFields{{"session_id", &sid}})
           .ok()) {
    return false;
  }
  p.host = std::make_unique<rawWS>();
  p.viewer = std::make_unique<rawWS>();
  // Both ends open WebSockets. The host waits on its public id and the viewer joins with the
  // session id. Each must then read exactly the session_ready text.
  if (!p.host->open(s.port) || !p.viewer->open(s.port)) return false;
  p.host->sendText(nv::wire::hostWait(pid));
  p.viewer->sendText(nv::wire::viewerJoin(sid, viewerID));
  bool bin;
  std::string m;
  return p.host->read(bin, m) && m == nv::wire::sessionReady() && p.viewer->read(bin, m) &&
         m == nv::wire::sessionReady();
}

// Little-endian 8 bytes from offset at, e.g. 0x0102 becomes 02 01 00 00 00 00 00 00. get64
// reverses it.
void put64(std::string& s, size_t at, int64_t v) {
  for (int i = 0; i < 8; ++i)
    s[at + size_t(i)] = static_cast<char>((uint64_t(v) >> (8 * i)) & 0xff);
}
int64_t get64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(s[at + size_t(i)])) << (8 * i);
  return int64_t(v);
}

// ---------------------------------------------------------------------------

double throughputRelay(const std::string& bin, size_t messages, double* cpuShare = nullptr) {
  // A fresh service for each run, started with 1000 password iterations.
  auto s = startService(bin, {"--password-iterations", "1000"});
  pairEnds p;
  if (!openPair(s, p)) {
    std::fprintf(stderr, "pairing failed\n");
    std::exit(1);
  }
  // A 64 KiB message whose first byte is set to 0x02; the rest is filler.
  std::string msg(65536, 'c');
  msg[0] = 0x02;
  std::atomic<size_t> got{0};
  double cpu0 = cpuSeconds(s.proc->pid());
  auto t0 = clk::now();
  // The host side counts whole messages until all have arrived or its read fails.
  std::thread reader([&] {
    bool b;
    std::string m;
    while (got < messages && p.host->read(b, m)) ++got;
  });
  // The viewer sends as fast as send accepts, on this thread.
  for (size_t i = 0; i < messages; ++i) p.viewer->sendBinary(msg);
  reader.join();
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  if (cpuShare) *cpuShare = (cpuSeconds(s.proc->pid()) - cpu0) / secs;
  // MB/s in millions of bytes. For example, 16384 messages in 2 s gives 1073741824 / 2 / 1e6,
  // about 536.9. The CPU share is service CPU seconds over wall seconds, so 1.0 is one full core.
  return double(messages) * 65536.0 / secs / 1e6;
}

// The same byte count pushed through socat, with -b setting socat's transfer buffer. The result is
// in the same MB/s as the relay figure.
double throughputSocat(size_t messages, const std::string& block) {
  int sinkPort = freePort(), fwdPort = freePort();
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(sinkPort));
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 4);
  child socat({"socat", "-b", block,
               "TCP4-LISTEN:" + std::to_string(fwdPort) + ",bind=127.0.0.1,reuseaddr",
               "TCP4:127.0.0.1:" + std::to_string(sinkPort)});
  // socat serves one connection: the first that gets through is the measured one.
  int src = -1;
  // Up to 250 tries, 20 ms apart, while socat starts.
  for (int i = 0; i < 250 && src < 0; ++i) {
    src = connectTo(fwdPort);
    if (src < 0) std::this_thread::sleep_for(20ms);
  }
  if (src < 0) {
    std::fprintf(stderr, "socat did not start\n");
    std::exit(1);
  }
  // Blocks until socat, having taken the client connection, connects on to the sink.
  int sink = accept(lfd, nullptr, nullptr);
  const size_t total = messages * 65536;
  std::string data(65536, 'c');
  auto t0 = clk::now();
  // Reads in 1 MiB chunks until all bytes arrive or the stream ends.
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    while (got < total) {
      ssize_t n = recv(sink, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += size_t(n);
    }
  });
  for (size_t i = 0; i < messages; ++i) {
    std::string_view v(data);
    while (!v.empty()) {
      ssize_t n = send(src, v.data(), v.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      v.remove_prefix(size_t(n));
    }
  }
  reader.join();
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  close(src);
  close(sink);
  close(lfd);
  return double(total) / secs / 1e6;
}

void benchThroughput(const std::string& bin) {
  // 16384 messages of 64 KiB.
  const size_t messages = 16384;  // 1 GiB
  std::printf("throughput, 64 KiB binary messages viewer -> host, 1 GiB, best of 3:\n");
  double relay = 0, socat8 = 0, socat64 = 0, cpu = 0;
  for (int i = 0; i < 3; ++i) {
    // The best relay rate keeps the CPU share from that same run. Each socat buffer size keeps its
    // own best.
    double c = 0, r = throughputRelay(bin, messages, &c);
    if (r > relay) {
      relay = r;
      cpu = c;
    }
    socat8 = std::max(socat8, throughputSocat(messages, "8192"));
    socat64 = std::max(socat64, throughputSocat(messages, "65536"));
  }
  std::printf("  norvanta-service relay          : %8.1f MB/s   service CPU %.0f %% of a core\n",
              relay, cpu * 100);
  std::printf("  socat, default 8 KiB buffer     : %8.1f MB/s   ratio relay/socat %.2f\n", socat8,
              relay / socat8);
  std::printf("  socat -b 65536                  : %8.1f MB/s   ratio relay/socat %.2f\n", socat64,
              relay / socat64);
}

// ---------------------------------------------------------------------------

struct pairsResult {
  double minFps = 0, avgFps = 0;
  double p50 = 0, p99 = 0, maxMs = 0;
  double cpuShare = 0;  // of one core
  long rss = 0;
};

// Starts a reader and a sender thread for each of the first n pairs and runs them for dur. Returns
// the frame rates, latency percentiles in ms, service CPU share and the service's resident KiB.
pairsResult runPairs(const service& s, std::vector<pairEnds>& pairs, size_t n,
                     std::chrono::seconds dur) {
  // 180 KB frames, plus one leading byte set to 0x01 before the timestamp.
  const size_t frameSize = 180 * 1000;
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(n);
  std::vector<size_t> frames(n, 0);
  std::vector<std::thread> threads;
  double cpu0 = cpuSeconds(s.proc->pid());
  auto t0 = clk::now();
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      bool b;
      std::string m;
      while (pairs[i].viewer->read(b, m)) {
        // Text messages and anything shorter than a timestamp are skipped. The latency is now
        // minus the first 8 bytes, in ms.
        if (!b || m.size() < 8) continue;
        lat[i].push_back(double(nowNs() - get64(m, 0)) / 1e6);
        ++frames[i];
      }
    });
    threads.emplace_back([&, i] {
      // Each frame carries the send time in bytes 1 to 8 and filler after.
      std::string f(frameSize + 1, 'j');
      f[0] = 0x01;
      // Spread the hosts over the 100 ms period, as independent machines would be.
      auto next = clk::now() + std::chrono::microseconds(100000 * i / n);
      while (!stop) {
        std::this_thread::sleep_until(next);
        // A fixed 100 ms schedule. sleep_until returns at once when behind, so a delayed sender
        // catches up rather than drifting.
        next += 100ms;
        put64(f, 1, nowNs());
        if (!pairs[i].host->sendBinary(f)) break;
      }
    });
  }
  std::this_thread::sleep_for(dur);
  // CPU time and resident size are sampled before stopping, so shutdown does not count.
  double cpu1 = cpuSeconds(s.proc->pid());
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  pairsResult r;
  r.rss = rssKiB(s.proc->pid());
  stop = true;
  // Senders see stop within one period. The 300 ms wait lets them finish before viewers are shut
  // to free blocked reads.
  std::this_thread::sleep_for(300ms);
  for (auto& p : pairs) {
    // Only the first n pairs have threads.
    if (&p - &pairs[0] >= ptrdiff_t(n)) break;
    p.viewer->shut();
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  double fpsSum = 0;
  // Starts high so the first pair's rate becomes the minimum.
  r.minFps = 1e9;
  for (size_t i = 0; i < n; ++i) {
    double fps = double(frames[i]) / secs;
    r.minFps = std::min(r.minFps, fps);
    fpsSum += fps;
    all.insert(all.end(), lat[i].begin(), lat[i].end());
  }
  r.avgFps = fpsSum / double(n);
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    r.p50 = all[all.size() / 2];
    // p99 index for 500 samples is 500 * 99 / 100 = 495. The min keeps it inside the vector.
    r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.maxMs = all.back();
  }
  r.cpuShare = (cpu1 - cpu0) / secs;
  return r;
}

void benchPairs(const std::string& bin, int threads) {
  std::printf("pairs at 10 fps of 180 KB frames (5 s each, service with %d network thread%s):\n",
              threads, threads == 1 ? "" : "s");
  std::printf("  %5s %8s %8s %8s %8s %8s %9s %12s %12s\n", "N", "min fps", "avg fps", "p50 ms",
              "p99 ms", "max ms", "CPU %", "CPU %/sess", "RSS KiB/sess");
  int best = 0;
  // Each N gets its own service. The table stops at the first N that misses 9.5 fps for every pair
  // or 100 ms p99.
  for (size_t n : {1, 5, 10, 20, 40, 60, 80, 120, 160}) {
    auto s =
        startService(bin, {"--password-iterations", "1000", "--threads", std::to_string(threads)});
    // The per-session memory figure is (RSS under load - this idle RSS) / N.
    long rss0 = rssKiB(s.proc->pid());
    std::vector<pairEnds> pairs(n);
    for (auto& p : pairs) {
      if (!openPair(s, p)) {
        std::fprintf(stderr, "pairing failed at N=%zu\n", n);
        return;
      }
    }
    auto r = runPairs(s, pairs, n, 5s);
    bool holds = r.minFps >= 9.5 && r.p99 < 100;
    std::printf("  %5zu %8.1f %8.1f %8.1f %8.1f %8.1f %9.1f %12.2f %12ld %s\n", n, r.minFps,
                r.avgFps, r.p50, r.p99, r.maxMs, r.cpuShare * 100, r.cpuShare * 100 / double(n),
                (r.rss - rss0) / long(n), holds ? "" : "  <- misses 10 fps / 100 ms");
    std::fflush(stdout);
    if (!holds) break;
    best = int(n);
  }
  std::printf("  largest N holding 10 fps with p99 latency < 100 ms: %d\n", best);
}

// ---------------------------------------------------------------------------

void slowOnce(const std::string& bin, const char* label, const std::vector<std::string>& extra) {
  // Any extra flags go after the base service options.
  std::vector<std::string> args{"--password-iterations", "1000"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto s = startService(bin, args);
  pairEnds p;
  if (!openPair(s, p)) {
    std::fprintf(stderr, "pairing failed\n");
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  // The host sends a frame every 100 ms, stamped like in runPairs, until stop is set or a send
  // fails.
  std::thread host([&] {
    std::string f(180 * 1000 + 1, 'j');
    f[0] = 0x01;
    auto next = clk::now();
    while (!stop) {
      std::this_thread::sleep_until(next);
      next += 100ms;
      put64(f, 1, nowNs());
      if (!p.host->sendBinary(f)) break;
    }
  });
  std::vector<double> ages;
  auto end = clk::now() + 12s;
  bool b;
  std::string m;
  // Reads for 12 s, at most about one frame per 500 ms. The age of each frame is noted when it is
  // taken.
  while (clk::now() < end && p.viewer->read(b, m)) {
    if (!b) continue;
    ages.push_back(double(nowNs() - get64(m, 0)) / 1e6);
    std::this_thread::sleep_for(500ms);  // the viewer is busy with this frame
  }
  stop = true;
  // Unblocks a send that the slow viewer is holding up, so the host thread can be joined.
  p.host->shut();
  host.join();
  // The first few frames are taken while the pipe fills; judge the steady part.
  std::vector<double> steady(ages.begin() + std::min<size_t>(4, ages.size()), ages.end());
  // Mean and max over the steady frames; with none, the mean prints 0.
  double sum = 0, mx = 0;
  for (double a : steady) {
    sum += a;
    mx = std::max(mx, a);
  }
  std::printf("  %-34s frames %3zu  mean age %7.1f ms  max age %7.1f ms\n", label, steady.size(),
              steady.empty() ? 0 : sum / double(steady.size()), mx);
}

// The same run three times, changing only the service flags shown in each label.
void benchSlow(const std::string& bin) {
  std::printf(
      "slow viewer taking one frame every 500 ms, host at 10 fps of 180 KB (age when taken):\n");
  slowOnce(bin, "relay as built", {});
  slowOnce(bin, "pong gate off (write completion only)", {"--frame-confirm-ms", "0"});
  slowOnce(bin, "pong gate off, viewer SO_SNDBUF 64 KiB",
           {"--frame-confirm-ms", "0", "--viewer-sndbuf", "65536"});
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin, mode = "all";
  int threads = 1;
  // Each option takes the next argument. An unknown option, or one missing its value, prints usage
  // and returns 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--service" && i + 1 < argc)
      bin = argv[++i];
    else if (a == "--mode" && i + 1 < argc)
      mode = argv[++i];
    else if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else {
      std::fprintf(
          stderr,
          "usage: relay_bench --service PATH [--mode throughput|pairs|slow|all] [--threads N]\n");
      return 2;
    }
  }
  if (bin.empty()) {
    std::fprintf(stderr, "relay_bench: --service PATH is needed\n");
    return 2;
  }
  // A write to a socket the peer closed then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // Modes run in this order: throughput, slow, then pairs.
  if (mode == "throughput" || mode == "all") benchThroughput(bin);
  if (mode == "slow" || mode == "all") benchSlow(bin);
  if (mode == "pairs" || mode == "all") benchPairs(bin, threads);
  return 0;
}
