// 100 MB from a viewer end to a host session through norvanta-service on
// loopback, timed from file_start to file_ack, beside a plain copy of the same
// bytes through socat forwarding TCP; and the sender's peak memory (VmHWM).
//
//   file_transfer_bench [runs]        (finds norvanta-service beside itself)
//
// The sender runs as a child process of this program (--viewer) so its peak
// memory is its own; the host session runs here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cancel_signal.h"
#include "config.h"
#include "file_send.h"
#include "file_xfer.h"
#include "host_stream.h"
#include "ids.h"
#include "service_client.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "wire.h"
#include "ws_conn.h"

// Passed to posix_spawnp so each child gets this process's environment, including the HOME that
// main sets before any child starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The payload length, which is also checked against the byte count the socat sink receives. kMB
// turns bytes into the MB used in every rate printed.
constexpr int64_t kSize = nv::kMaxFileSize;
constexpr double kMB = 1048576.0;

// Ends the whole program with status 1 after printing what failed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "file_transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

// Returns the number after a /proc/self/status key, or -1 if the key is absent. stol skips the
// blanks and stops at " kB", so "VmHWM:   20480 kB" gives 20480.
long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// Connects to a loopback port. Returns the socket, or -1 after closing it when the connect fails.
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
  return fd;
}

// Probes up to 200 times, 25 ms apart (about 5 s), and closes each probe connection at once.
bool waitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// A child process, killed and reaped when the object goes.
class child {
 public:
  // Builds a null-terminated argv that points into args, so args must outlive the spawn. A
  // non-negative stdoutFd becomes the child's descriptor 1. Failure to spawn ends the program.
  explicit child(const std::vector<std::string>& args, int stdoutFd = -1) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) die("cannot start " + args[0]);
  }
  // A child still running is sent SIGTERM and reaped. After wait() pid_ is -1, so this does
  // nothing.
  ~child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Blocks until the child exits and returns the raw waitpid status. That status is 0 only when
  // the child exited normally with code 0.
  int wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_ = -1;
};

// ---- the viewer end (child process) ----

int runViewer(const std::string& wsURL, const std::string& sessionID, const std::string& viewerID,
              const std::string& path) {
  // The viewer joins the session and then skips binary and other text messages until session_ready
  // arrives. A read failure first ends the child with status 1.
  auto conn = nv::wsConn::dial(wsURL);
  if (!conn) die(conn.error().text);
  auto& v = **conn;
  if (!v.writeText(nv::wire::viewerJoin(sessionID, viewerID))) die("viewer_join");
  for (;;) {
    auto m = v.read();
    if (!m) die("no session_ready");
    if (!m->binary && nv::wire::messageType(m->data) == "session_ready") break;
  }
  // The peak is taken after joining and before any file bytes are sent. The printed growth then
  // covers the send alone.
  long idleHWM = statusKB("VmHWM:");
  std::atomic<bool> sending{false};
  clk::time_point start;
  std::string lastStatus;
  nv::fileSendTarget t;
  t.setStatus = [&](const std::string& s) { lastStatus = s; };
  // The clock starts when an outgoing JSON message contains "file_start". Picking and opening the
  // file are therefore not timed.
  t.sendJSON = [&](std::string_view s) {
    if (s.find("\"file_start\"") != std::string_view::npos) start = clk::now();
    return v.writeText(s);
  };
  t.sendBinary = [&](std::string_view s) { return v.writeBinary(s); };
  t.sending = &sending;
  // The callback takes the place of a file dialog and always returns the path given on the command
  // line.
  nv::sendFileDialog(t, [&]() -> nv::Result<std::string> { return path; });
  std::string answer;
  // Waits for the host's answer, ignoring binary messages. file_error ends the wait too; relayOnce
  // rejects it later.
  for (;;) {
    auto m = v.read();
    if (!m) die("no answer; last status: " + lastStatus);
    if (m->binary) continue;
    auto type = nv::wire::messageType(m->data);
    if (type == "file_ack" || type == "file_error") {
      answer = m->data;
      break;
    }
  }
  double secs = std::chrono::duration<double>(clk::now() - start).count();
  // The only stdout output: seconds, idle and peak kB, then the answer. stdout is the pipe
  // relayOnce reads, and it parses this line with sscanf.
  std::printf("%.6f %ld %ld %s", secs, idleHWM, statusKB("VmHWM:"), answer.c_str());
  return 0;
}

// ---- the measuring side ----

struct relayRun {
  double secs;
  long idleKB, peakKB;
};

// Registers a host and a viewer installation, makes the host shareable, and runs a host session in
// a thread of this process. It then connects the viewer and times one transfer in a child started
// from this same binary.
relayRun relayOnce(const std::string& self, const std::string& api, const std::string& wsURL,
                   const fs::path& file) {
  std::string hostID, viewerID, publicID, password, sessionID;
  auto reg = [&](const char* name, std::string* out) {
    // Sent with an empty installation_id. The installation_id from the reply is stored through
    // out, and a failed call ends the program.
    if (!nv::apiPost(api, "/v1/installations/register",
                     {{"installation_id", ""}, {"hostname", name}, {"os_info", "linux/amd64"}},
                     nv::replyFields{{"installation_id", out}})) {
      die("register");
    }
  };
  reg("bench-host", &hostID);
  reg("bench-viewer", &viewerID);
  if (!nv::apiPost(api, "/v1/device/host", {{"installation_id", hostID}, {"display_name", "b"}},
                   nv::replyFields{{"public_id", &publicID}, {"password", &password}})) {
    die("device/host");
  }

  nv::cancelSignal sig;
  nv::config cfg;
  cfg.WSURL = wsURL;
  // The host session runs until sig is given. Its hooks return an empty frame and drop input, so
  // only file traffic matters. The jthread is joined when relayOnce returns.
  std::jthread host([&] {
    nv::hostHooks hooks;
    hooks.captureFrame = []() -> nv::Result<std::string_view> { return std::string_view(); };
    hooks.applyInput = [](const nv::wire::InputEvent&) {};
    (void)nv::runHostStream(sig, nv::onlyDigits(publicID), cfg, hooks);
  });
  // The host session starts on its own thread, so connect is tried up to 100 times, 50 ms apart. A
  // failed attempt clears any partial session_id so the loop condition stays right.
  for (int i = 0; i < 100 && sessionID.empty(); ++i) {
    if (!nv::apiPost(
            api, "/v1/session/connect",
            {{"installation_id", viewerID}, {"public_id", publicID}, {"password", password}},
            nv::replyFields{{"session_id", &sessionID}})) {
      sessionID.clear();
      std::this_thread::sleep_for(50ms);
    }
  }
  if (sessionID.empty()) die("session/connect");

  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  std::string out;
  {
    // fds[1] becomes the child's stdout. The parent closes its own copy right after, so read sees
    // end of file once the child exits.
    child viewer({self, "--viewer", wsURL, sessionID, viewerID, file.string()}, fds[1]);
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // waitpid clears pid_, so leaving this block does not signal the finished child.
    if (viewer.wait() != 0) die("viewer failed");
  }
  // Stops the host session. Its thread is joined when host goes out of scope at the end of the
  // function.
  sig.give();
  relayRun r{};
  char answer[1024] = {};
  // %1023[^\n] fits answer[1024]. All four fields must parse and the answer must name file_ack, or
  // the run is rejected.
  if (std::sscanf(out.c_str(), "%lf %ld %ld %1023[^\n]", &r.secs, &r.idleKB, &r.peakKB, answer) !=
          4 ||
      std::string(answer).find("file_ack") == std::string::npos) {
    die("unexpected viewer output: " + out);
  }
  return r;
}

// The same bytes through socat (TCP-LISTEN → TCP) into a file, in 64 KiB
// blocks: from the sender's connect until the sink has written the last byte.
double socatOnce(const fs::path& file, const fs::path& dest) {
  // The sink listens before socat starts, so socat's connection onward has somewhere to go.
  int sinkPort = nvtest::freePort();
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(sinkPort));
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0) {
    die("sink listen");
  }
  clk::time_point done;
  int64_t got = 0;
  // Accepts one connection and writes everything to dest in 64 KiB reads. done is stamped after
  // the file is closed, so the time includes the last write.
  std::jthread sink([&] {
    int c = accept(lfd, nullptr, nullptr);
    int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(65536);
    ssize_t n;
    while ((n = read(c, buf.data(), buf.size())) > 0) {
      if (write(out, buf.data(), static_cast<size_t>(n)) != n) die("sink write");
      got += n;
    }
    close(out);
    done = clk::now();
    close(c);
  });
  int fwdPort = nvtest::freePort();
  child socat({"socat", "TCP-LISTEN:" + std::to_string(fwdPort) + ",bind=127.0.0.1,reuseaddr",
               "TCP:127.0.0.1:" + std::to_string(sinkPort)});
  // socat without fork serves one connection: no probing, the first
  // connection that gets through is the measured one.
  int fd = -1;
  // Up to 400 tries, 10 ms apart, about 4 s, while socat starts listening.
  for (int i = 0; i < 400 && fd < 0; ++i) {
    fd = connectTo(fwdPort);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  if (fd < 0) die("socat did not listen");
  // Timing starts once the connection is up and before the file is read.
  auto start = clk::now();
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(65536);
  ssize_t n;
  while ((n = read(in, buf.data(), buf.size())) > 0) {
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) die("send through socat");
      off += w;
    }
  }
  close(in);
  // Half-closing sends end of file through socat to the sink. The sink's read loop then ends and
  // join waits for its final stamp.
  shutdown(fd, SHUT_WR);
  sink.join();
  close(fd);
  close(lfd);
  // Every byte must arrive; got is read only after join, so the sink thread has finished writing
  // it.
  if (got != kSize) die("socat copy lost bytes");
  return std::chrono::duration<double>(done - start).count();
}

// The vector is taken by copy and sorted. An even count picks the upper middle, e.g. four values
// give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The child role: exactly five arguments after the program name.
  if (argc == 6 && std::string(argv[1]) == "--viewer") {
    return runViewer(argv[2], argv[3], argv[4], argv[5]);
  }
  // The run count defaults to 3. A text that atoi reads as 0 or less becomes 1.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // The path of this very binary, so relayOnce can start it again with --viewer.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path service = self.parent_path() / "norvanta-service";
  // NV_BIN_DIR, if set, takes precedence over the directory beside this binary.
  if (const char* dir = std::getenv("NV_BIN_DIR")) service = fs::path(dir) / "norvanta-service";
  if (!fs::exists(service)) die("no " + service.string());

  std::string tmpl = (fs::temp_directory_path() / "nv-file-bench-XXXXXX").string();
  // mkdtemp replaces XXXXXX inside tmpl's own buffer, so tmpl then names the created directory.
  if (!mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path work = tmpl;
  const fs::path home = work / "home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);  // the host session stores under it
  const fs::path file = work / "payload.bin";
  // Written once and sent by every relay and socat run.
  nvtest::writeRandomFile(file, kSize);

  int port = nvtest::freePort();
  // The service listens on a free loopback port with an in-memory database, and is killed when svc
  // goes out of scope at the end of main.
  child svc(
      {service.string(), "--listen", "127.0.0.1:" + std::to_string(port), "--db", ":memory:"});
  if (!waitForPort(port)) die("service did not listen");
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api";
  const std::string ws = "ws://127.0.0.1:" + std::to_string(port) + "/ws";

  std::printf("file transfer, %lld bytes (100 MB), %d runs each, loopback\n",
              static_cast<long long>(kSize), runs);
  std::vector<double> relay, plain;
  long idleKB = 0, peakKB = 0;
  for (int i = 0; i < runs; ++i) {
    relayRun r = relayOnce(self.string(), api, ws, file);
    // Whatever the relay run left under HOME/Desktop is removed before the next run.
    fs::remove_all(home / "Desktop");
    relay.push_back(r.secs);
    // The idle figure comes from the last run; the peak is the highest of all runs.
    idleKB = r.idleKB;
    peakKB = std::max(peakKB, r.peakKB);
    double s = socatOnce(file, work / "socat.bin");
    fs::remove(work / "socat.bin");
    plain.push_back(s);
    std::printf("  run %d: relay %.3f s (%.1f MB/s)   socat %.3f s (%.1f MB/s)\n", i + 1, r.secs,
                kSize / kMB / r.secs, s, kSize / kMB / s);
    std::fflush(stdout);
  }
  double mr = median(relay), mp = median(plain);
  std::printf(
      "median: viewer→host through norvanta-service %.3f s = %.1f MB/s (file_start → "
      "file_ack)\n",
      mr, kSize / kMB / mr);
  std::printf("median: plain copy through socat           %.3f s = %.1f MB/s\n", mp,
              kSize / kMB / mp);
  // For example, a 1.2 s relay median against a 0.6 s socat median prints 2.00x.
  std::printf("ratio relay/socat: %.2fx (goal: within 2x)\n", mr / mp);
  std::printf("sender peak memory (VmHWM): %.1f MB; before sending %.1f MB; growth %.1f MB\n",
              peakKB / 1024.0, idleKB / 1024.0, (peakKB - idleKB) / 1024.0);
  // Removes the payload, the home directory and any leftovers.
  fs::remove_all(work);
  return 0;
}
