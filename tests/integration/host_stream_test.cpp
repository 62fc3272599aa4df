// The host session against the real norvanta-service, with a viewer end made
// of the same WebSocket client and wire messages.
#include "host_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "json_lenient.h"
#include "service_client.h"
#include "support/process.h"
#include "support/service_fixture.h"
#include "support/tempdir.h"
#include "ws_conn.h"

namespace {

using namespace std::chrono_literals;

std::string registerInstallation(const std::string& api) {
  std::string id;
  auto st = nv::apiPost(api, "/v1/installations/register",
                        {{"installation_id", ""}, {"hostname", "test"}, {"os_info", "linux/amd64"}},
                        {{"installation_id", &id}});
  EXPECT_TRUE(st.ok()) << (st ? "" : st.error().text);
  return id;
}

// A sharing installation with its Public ID and password.
struct sharing {
  std::string inst, publicID, password;
  explicit sharing(const std::string& api) : inst(registerInstallation(api)) {
    auto st =
        nv::apiPost(api, "/v1/device/host", {{"installation_id", inst}, {"display_name", "h"}},
                    {{"public_id", &publicID}, {"password", &password}});
    EXPECT_TRUE(st.ok()) << (st ? "" : st.error().text);
  }
};

// The viewer side: joins a session and collects what the relay delivers.
class viewerEnd {
 public:
  // With mayBeRefused, a refused connect is an outcome rather than a failure.
  viewerEnd(const nvtest::Service& svc, const sharing& host, bool mayBeRefused = false) {
    const std::string inst = registerInstallation(svc.apiBase());
    std::string session;
    auto st = nv::apiPost(
        svc.apiBase(), "/v1/session/connect",
        {{"installation_id", inst}, {"public_id", host.publicID}, {"password", host.password}},
        {{"session_id", &session}});
    if (!st && mayBeRefused) {
      refused_ = st.error().text;
      return;
    }
    EXPECT_TRUE(st.ok()) << (st ? "" : st.error().text);
    auto c = nv::wsConn::dial(svc.wsURL());
    EXPECT_TRUE(c.ok()) << (c ? "" : c.error().text);
    if (!c) return;
    conn_ = std::move(c.value());
    EXPECT_TRUE(conn_->writeText(nv::wire::viewerJoin(session, inst)).ok());
    reader_ = std::jthread([this] {
      for (;;) {
        auto m = conn_->read();
        std::lock_guard lk(mu_);
        if (!m) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        if (m->binary) {
          frames_.push_back(m->data);
        } else {
          texts_.push_back(m->data);
        }
        cv_.notify_all();
      }
    });
  }
  ~viewerEnd() { leave(); }

  const std::string& refused() const { return refused_; }

  void leave() {
    if (conn_) conn_->close();
    if (reader_.joinable()) reader_.join();
  }
  void send(const std::string& text) { ASSERT_TRUE(conn_->writeText(text).ok()); }
  void sendBinary(const std::string& bytes) { ASSERT_TRUE(conn_->writeBinary(bytes).ok()); }

  // Waits for a text message whose type is `type`.
  bool waitText(std::string_view type, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& t : texts_) {
        if (nv::wire::messageType(t) == std::string(type)) return true;
      }
      return false;
    });
  }
  bool waitFrames(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return frames_.size() >= n; });
  }
  size_t frames() {
    std::lock_guard lk(mu_);
    return frames_.size();
  }
  std::string frame(size_t i) {
    std::lock_guard lk(mu_);
    return frames_.at(i);
  }
  std::vector<std::string> texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    frames_.clear();
    texts_.clear();
  }

 private:
  std::unique_ptr<nv::wsConn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_, texts_;
  bool ended_ = false;
  std::string refused_;
  std::jthread reader_;
};

// Hooks that count captures, hand out frames of a chosen size and record input.
struct testHooks : std::enable_shared_from_this<testHooks> {
  std::atomic<int> captures{0};
  std::atomic<size_t> frameSize{1000};
  std::mutex mu;
  std::vector<nv::wire::InputEvent> inputs;
  std::string buf;

  nv::hostHooks hooks() {
    auto self = shared_from_this();
    nv::hostHooks h;
    h.captureFrame = [self]() -> nv::Result<std::string_view> {
      const int n = ++self->captures;
      self->buf.assign(1, '\x01');
      self->buf += "JPEG#" + std::to_string(n) + "#";
      self->buf.resize(std::max(self->buf.size(), self->frameSize.load() + 1), 'j');
      return std::string_view(self->buf);
    };
    h.applyInput = [self](const nv::wire::InputEvent& e) {
      std::lock_guard lk(self->mu);
      self->inputs.push_back(e);
    };
    return h;
  }
  size_t inputCount() {
    std::lock_guard lk(mu);
    return inputs.size();
  }
};

// runHostStream on a thread of its own until stop().
class hostRun {
 public:
  hostRun(const std::string& wsURL, const std::string& publicID, std::shared_ptr<testHooks> th)
      : hooks_(th->hooks()) {
    nv::config cfg;
    cfg.WSURL = wsURL;
    th_ = std::jthread([this, cfg, publicID] {
      auto st = nv::runHostStream(sig_, publicID, cfg, hooks_);
      result_ = st.ok() ? "" : st.error().text;
    });
  }
  ~hostRun() { stop(); }
  std::string stop() {
    sig_.give();
    if (th_.joinable()) th_.join();
    return result_;
  }

 private:
  nv::cancelSignal sig_;
  nv::hostHooks hooks_;
  std::string result_;
  std::jthread th_;
};

// Standard error of this process into a file while the object lives.
class stderrCapture {
 public:
  stderrCapture() : path_(dir_ / "stderr.txt") {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~stderrCapture() { restore(); }
  std::string text() {
    restore();
    return nvtest::readFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  nvtest::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

// A loopback TCP forwarder whose host-to-service direction can be held, and
// which counts the bytes the host sends.
class stallProxy {
 public:
  explicit stallProxy(int upstreamPort) : upstream_(upstreamPort) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 32 * 1024;  // a small window, so a held direction fills quickly
    setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(lfd_, 4);
    acceptor_ = std::jthread([this] {
      int h = accept(lfd_, nullptr, nullptr);
      if (h < 0) return;
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in u{};
      u.sin_family = AF_INET;
      u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      u.sin_port = htons(static_cast<uint16_t>(upstream_));
      if (connect(s, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
        close(h), close(s);
        return;
      }
      {
        std::lock_guard lk(mu_);
        hostFd_ = h, svcFd_ = s;
      }
      up_ = std::jthread([this, h, s] { pump(h, s, true); });
      down_ = std::jthread([this, h, s] { pump(s, h, false); });
    });
  }
  ~stallProxy() {
    cut();
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    acceptor_ = std::jthread();
    up_ = std::jthread();
    down_ = std::jthread();
    std::lock_guard lk(mu_);
    if (hostFd_ >= 0) close(hostFd_), close(svcFd_);
  }
  int port() const { return port_; }
  void hold(bool on) { held_ = on; }
  int64_t fromHost() const { return fromHost_; }
  // Drops both connections, as a relay that goes away would.
  void cut() {
    stopping_ = true;
    std::lock_guard lk(mu_);
    if (hostFd_ >= 0) shutdown(hostFd_, SHUT_RDWR), shutdown(svcFd_, SHUT_RDWR);
  }

 private:
  void pump(int from, int to, bool fromHostSide) {
    std::vector<char> b(64 * 1024);
    while (!stopping_) {
      if (fromHostSide && held_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      ssize_t n = recv(from, b.data(), b.size(), 0);
      if (n <= 0) break;
      if (fromHostSide) fromHost_ += n;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = send(to, b.data() + off, size_t(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }
  int upstream_, lfd_ = -1, port_ = 0;
  std::mutex mu_;
  int hostFd_ = -1, svcFd_ = -1;
  std::atomic<bool> held_{false}, stopping_{false};
  std::atomic<int64_t> fromHost_{0};
  std::jthread acceptor_, up_, down_;
};

class HostStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.up()); }
  void TearDown() override {
    nv::setHostHooksFactory(nullptr);
    nv::stopHostStreamAsync();
    EXPECT_TRUE(nv::waitHostStreamsEnded(20s));
  }
  nvtest::Service svc;
  nvtest::TempDir home;
  nvtest::ScopedEnv envHome{"HOME", home.path().c_str()};
};

// Frames only while a viewer is paired: none before session_ready, none
// after peer_left, and again for the next viewer on the same connection.
TEST_F(HostStream, StreamsPausesAndStreamsAgain) {
  sharing host(svc.apiBase());
  auto th = std::make_shared<testHooks>();
  hostRun run(svc.wsURL(), host.publicID, th);

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(th->captures.load(), 0) << "captured before any viewer";

  {
    viewerEnd v(svc, host);
    ASSERT_TRUE(v.waitText("session_ready", 5s));
    ASSERT_TRUE(v.waitFrames(3, 5s));
    // The relay hands over the JPEG without the kind byte.
    EXPECT_EQ(v.frame(0).rfind("JPEG#", 0), 0u) << v.frame(0).substr(0, 10);
    v.send(nv::wire::inputKey(321, true));
    v.send(nv::wire::inputPointer("mousedown", 0.5, 0.25, "right"));
    ASSERT_TRUE(nvtest::waitUntil([&] { return th->inputCount() == 2; }, 5s));
    std::lock_guard lk(th->mu);
    EXPECT_EQ(th->inputs[0].kind, "key");
    EXPECT_EQ(th->inputs[0].keyCode, 321);
    EXPECT_TRUE(th->inputs[0].down);
    EXPECT_EQ(th->inputs[1].kind, "mousedown");
    EXPECT_EQ(th->inputs[1].button, "right");
    EXPECT_DOUBLE_EQ(th->inputs[1].ny, 0.25);
  }
  // The viewer has gone: peer_left stops the frames.
  std::this_thread::sleep_for(600ms);
  const int paused = th->captures.load();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(th->captures.load(), paused) << "captured after peer_left";

  viewerEnd again(svc, host);
  ASSERT_TRUE(again.waitText("session_ready", 5s));
  ASSERT_TRUE(again.waitFrames(3, 5s));
  EXPECT_GT(th->captures.load(), paused);
  EXPECT_EQ(run.stop(), "context canceled");
}

// At most one frame per 100 ms tick: a slow capture skips ticks.
TEST_F(HostStream, SlowCaptureSkipsTicks) {
  sharing host(svc.apiBase());
  auto th = std::make_shared<testHooks>();
  auto slow = th->hooks();
  std::atomic<int> inFlight{0}, worst{0};
  auto inner = slow.captureFrame;
  slow.captureFrame = [&, inner]() {
    worst = std::max(worst.load(), ++inFlight);
    std::this_thread::sleep_for(250ms);
    --inFlight;
    return inner();
  };
  nv::config cfg;
  cfg.WSURL = svc.wsURL();
  nv::cancelSignal sig;
  std::jthread t([&] { (void)nv::runHostStream(sig, host.publicID, cfg, slow); });
  viewerEnd v(svc, host);
  ASSERT_TRUE(v.waitText("session_ready", 5s));
  ASSERT_TRUE(v.waitFrames(1, 5s));
  const int before = th->captures.load();
  std::this_thread::sleep_for(1500ms);
  const int n = th->captures.load() - before;
  sig.give();
  t.join();
  // 250 ms captures give one frame every 300 ms: about 5 in 1.5 s, never 15.
  EXPECT_GE(n, 3);
  EXPECT_LE(n, 6);
  EXPECT_EQ(worst.load(), 1);
}

TEST_F(HostStream, TwoStartsLeaveOneHostUnderTheSecondID) {
  sharing first(svc.apiBase()), second(svc.apiBase());
  auto th = std::make_shared<testHooks>();
  nv::setHostHooksFactory([th] { return th->hooks(); });
  stderrCapture err;
  nv::config cfg;
  cfg.WSURL = svc.wsURL();
  nv::startHostStreamAsync(cfg, first.publicID);
  nv::startHostStreamAsync(cfg, second.publicID);

  viewerEnd toSecond(svc, second);
  ASSERT_TRUE(toSecond.waitText("session_ready", 5s));
  ASSERT_TRUE(toSecond.waitFrames(2, 5s));
  // Nobody waits under the first ID: the service refuses the connect, or the
  // viewer is never paired.
  viewerEnd toFirst(svc, first, true);
  if (toFirst.refused().empty()) {
    EXPECT_FALSE(toFirst.waitText("session_ready", 1500ms))
        << "a host still waits under the first ID";
    EXPECT_EQ(toFirst.frames(), 0u);
  }

  nv::stopHostStreamAsync();
  nv::stopHostStreamAsync();  // nothing running: nothing happens
  EXPECT_TRUE(nv::waitHostStreamsEnded(20s));
  EXPECT_TRUE(toSecond.waitText("peer_left", 5s));
  EXPECT_EQ(err.text(), "");
}

TEST_F(HostStream, UnreachableRelayGivesOneLine) {
  stderrCapture err;
  nv::config cfg;
  cfg.WSURL = "ws://127.0.0.1:" + std::to_string(nvtest::freePort()) + "/ws";
  nv::startHostStreamAsync(cfg, "123456789");
  ASSERT_TRUE(nv::waitHostStreamsEnded(20s));
  std::this_thread::sleep_for(300ms);  // no second attempt
  const std::string text = err.text();
  EXPECT_EQ(text.rfind("host stream: ws dial: ", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.back(), '\n');
}

// After the relay drops the connection the session stays: it keeps capturing
// on every tick until sharing stops, and says nothing.
TEST_F(HostStream, LostRelayKeepsTickingSilently) {
  sharing host(svc.apiBase());
  stallProxy proxy(svc.port());
  auto th = std::make_shared<testHooks>();
  nv::setHostHooksFactory([th] { return th->hooks(); });
  stderrCapture err;
  nv::config cfg;
  cfg.WSURL = "ws://127.0.0.1:" + std::to_string(proxy.port()) + "/ws";
  nv::startHostStreamAsync(cfg, host.publicID);
  viewerEnd v(svc, host);
  ASSERT_TRUE(v.waitFrames(2, 5s));
  proxy.cut();
  std::this_thread::sleep_for(300ms);
  const int before = th->captures.load();
  std::this_thread::sleep_for(1000ms);
  EXPECT_GE(th->captures.load() - before, 7) << "capture stopped after the connection was lost";
  nv::stopHostStreamAsync();
  ASSERT_TRUE(nv::waitHostStreamsEnded(20s));
  EXPECT_EQ(err.text(), "");
}

// A frame write that passes its 800 ms deadline ends all writing on the
// connection; reading and input go on.
TEST_F(HostStream, FrameDeadlineStopsWritesNotInput) {
  sharing host(svc.apiBase());
  stallProxy proxy(svc.port());
  auto th = std::make_shared<testHooks>();
  hostRun run("ws://127.0.0.1:" + std::to_string(proxy.port()) + "/ws", host.publicID, th);
  viewerEnd v(svc, host);
  ASSERT_TRUE(v.waitFrames(2, 5s));

  // Hold what the host sends and make frames larger than every buffer on the way.
  proxy.hold(true);
  th->frameSize = 7 * 1024 * 1024;
  std::this_thread::sleep_for(2500ms);
  proxy.hold(false);
  std::this_thread::sleep_for(1000ms);  // what sat in the buffers drains
  const int64_t drained = proxy.fromHost();
  const int capturesBefore = th->captures.load();
  v.clear();

  v.send(nv::wire::inputKey(65, true));
  v.send(nv::wire::fileStart("00112233445566778899aabbccddeeff", "a.txt", 0));  // refused: size 0
  EXPECT_TRUE(nvtest::waitUntil([&] { return th->inputCount() == 1; }, 5s))
      << "input stopped after the frame deadline";
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(proxy.fromHost(), drained) << "bytes left the host after the failed write";
  EXPECT_TRUE(v.texts().empty()) << v.texts().front();
  // Only the frame that was on its way when the deadline passed may still
  // have drained; no frame after it.
  EXPECT_LE(v.frames(), 1u);
  if (v.frames() == 1) {
    EXPECT_EQ(v.frame(0).size(), size_t{7 * 1024 * 1024});
  }
  EXPECT_GT(th->captures.load(), capturesBefore) << "the ticker stopped capturing";
}

// Files through the relay: file_ack, then the stored path on standard error;
// a peer_left drops a transfer under way.
TEST_F(HostStream, ReceivesFilesAndDropsOnPeerLeft) {
  sharing host(svc.apiBase());
  auto th = std::make_shared<testHooks>();
  nv::setHostHooksFactory([th] { return th->hooks(); });
  stderrCapture err;
  nv::config cfg;
  cfg.WSURL = svc.wsURL();
  nv::startHostStreamAsync(cfg, host.publicID);

  const std::string id = "000102030405060708090a0b0c0d0e0f";
  nv::wire::TransferID raw{};
  for (int i = 0; i < 16; ++i) raw[i] = uint8_t(i);
  std::string path;
  {
    viewerEnd v(svc, host);
    ASSERT_TRUE(v.waitText("session_ready", 5s));
    v.send(nv::wire::fileStart(id, "not/es.txt", 11));
    v.sendBinary(nv::wire::chunkMessage(raw, "hello "));
    v.sendBinary(nv::wire::chunkMessage(raw, "world"));
    v.send(nv::wire::fileEnd(id));
    ASSERT_TRUE(v.waitText("file_ack", 5s));
    for (auto& t : v.texts()) {
      if (nv::wire::messageType(t) == "file_ack") {
        auto j = nv::json::parseObject(t);
        path = nv::json::getString(*j, "path");
        EXPECT_EQ(nv::json::getString(*j, "transfer_id"), id);
      }
    }
    EXPECT_EQ(nvtest::readFile(path), "hello world");
    EXPECT_EQ(std::filesystem::path(path).filename(), "es.txt");

    // A transfer under way when the viewer goes is dropped.
    v.send(nv::wire::fileStart(id, "half.bin", 100));
    v.sendBinary(nv::wire::chunkMessage(raw, "12345"));
    std::this_thread::sleep_for(300ms);
  }
  viewerEnd next(svc, host);
  ASSERT_TRUE(next.waitText("session_ready", 5s));
  next.send(nv::wire::fileEnd(id));
  ASSERT_TRUE(next.waitText("file_error", 5s));
  for (auto& t : next.texts()) {
    if (nv::wire::messageType(t) == "file_error") {
      auto j = nv::json::parseObject(t);
      EXPECT_EQ(nv::json::getString(*j, "error"), "aktif transfer yok");
      EXPECT_EQ(nv::json::getString(*j, "transfer_id"), id);
    }
  }
  // A chunk with no transfer is refused with its ID in hexadecimal.
  next.clear();
  next.sendBinary(nv::wire::chunkMessage(raw, "x"));
  ASSERT_TRUE(next.waitText("file_error", 5s));
  auto j = nv::json::parseObject(next.texts().at(0));
  EXPECT_EQ(nv::json::getString(*j, "error"), "transfer yok");
  EXPECT_EQ(nv::json::getString(*j, "transfer_id"), id);

  nv::stopHostStreamAsync();
  ASSERT_TRUE(nv::waitHostStreamsEnded(20s));
  std::error_code ec;
  int parts = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(home.path(), ec)) {
    if (e.path().extension() == ".part") ++parts;
  }
  EXPECT_EQ(parts, 0) << "a temporary file was left behind";
  EXPECT_EQ(err.text(), "dosya alındı: " + path + "\n");
}

}  // namespace

namespace {

// Run in a child process by the test below: starts sharing towards a relay
// that never answers the handshake, then lets the process end.
TEST(HostStreamExit, DISABLED_Child) {
  const char* url = std::getenv("NV_HOST_EXIT_URL");
  ASSERT_NE(url, nullptr);
  nv::config cfg;
  cfg.WSURL = url;
  nv::startHostStreamAsync(cfg, "123456789");
  std::this_thread::sleep_for(300ms);  // the dial is under way
}

TEST(HostStreamExit, ProcessEndDoesNotWaitOutADial) {
  // Accepts connections (in the kernel's backlog) and never answers.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(listen(lfd, 8), 0);
  nvtest::TempDir dir;
  nvtest::ProcessOptions o;
  o.env["NV_HOST_EXIT_URL"] = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws";
  o.stderrFile = (dir / "stderr.txt").string();
  const auto t0 = std::chrono::steady_clock::now();
  nvtest::Process child({"/proc/self/exe", "--gtest_filter=HostStreamExit.DISABLED_Child",
                         "--gtest_also_run_disabled_tests"},
                        o);
  auto rc = child.wait(14s);
  const auto took = std::chrono::steady_clock::now() - t0;
  close(lfd);
  ASSERT_TRUE(rc.has_value()) << "the process waited for the 15 s handshake";
  EXPECT_EQ(*rc, 0);
  EXPECT_LT(took, 10s);
  // Ended by the process, not failed by itself: nothing on standard error.
  EXPECT_EQ(nvtest::readFile(dir / "stderr.txt"), "");
}

}  // namespace
