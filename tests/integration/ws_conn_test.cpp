// wsConn against real peers on 127.0.0.1: a Beast WebSocket server (plain and
// TLS with a certificate made here), a CONNECT proxy, a peer that never reads
// and a listener that never answers the upgrade.
#include "ws_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/connect_proxy.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/ws_test_server.h"

using namespace std::chrono_literals;
using nv::wsConn;
using nv::wsDialCancel;
using nvtest::ConnectProxy;
using nvtest::ScopedEnv;
using nvtest::WsTestServer;
using nvtest::WsTestServerOptions;

namespace {

std::string wsURL(int port, const std::string& path = "/ws") {
  return "ws://127.0.0.1:" + std::to_string(port) + path;
}

std::unique_ptr<wsConn> mustDial(const std::string& url) {
  auto r = wsConn::dial(url);
  if (!r.ok()) ADD_FAILURE() << r.error().text;
  return r.ok() ? std::move(r).value() : nullptr;
}

// Sends one message and expects it back unchanged.
void expectEcho(wsConn& c, bool binary, const std::string& data) {
  auto st = binary ? c.writeBinary(data) : c.writeText(data);
  ASSERT_TRUE(st.ok()) << st.error().text;
  auto m = c.read();
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(m->binary, binary);
  EXPECT_EQ(m->data, data);
}

std::string header(const WsTestServer::Handshake& h, const std::string& name) {
  for (const auto& [k, v] : h.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "<absent>";
}

// Proxy variables cleared for a test, so the machine's own settings never leak in.
struct NoProxyEnv {
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr},
      d{"https_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr};
};

// A listening socket that never accepts: TCP connects, the upgrade never gets an answer.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(WsConn, EchoesTextAndBinaryWholeMessages) {
  NoProxyEnv np;
  WsTestServer srv;
  auto c = mustDial(wsURL(srv.port()));
  ASSERT_TRUE(c);
  expectEcho(*c, false, "{\"type\":\"host_wait\",\"public_id\":\"123456789\"}\n");
  std::string bin = nvtest::bigPattern(200000);  // several TCP segments, one message
  bin[0] = '\x02';
  expectEcho(*c, true, bin);
  expectEcho(*c, true, "");
  expectEcho(*c, false, "");
}

TEST(WsConn, HandshakeCarriesNoExtraHeadersOrExtensions) {
  NoProxyEnv np;
  WsTestServer srv;
  auto c = mustDial(wsURL(srv.port(), "/ws?x=1"));
  ASSERT_TRUE(c);
  auto hs = srv.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/ws?x=1");
  EXPECT_EQ(header(hs[0], "Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(header(hs[0], "Sec-WebSocket-Protocol"), "<absent>");
  EXPECT_EQ(header(hs[0], "Sec-WebSocket-Extensions"), "<absent>");
  EXPECT_EQ(header(hs[0], "User-Agent"), "<absent>");
  std::vector<std::string> names;
  for (const auto& [k, v] : hs[0].headers) names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
}

TEST(WsConn, DialErrorsAreWordedAndPrefixed) {
  NoProxyEnv np;
  WsTestServer srv;
  int closedPort = nvtest::freePort();
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/ws", "ws dial: malformed ws or wss URL"},
      {"not a url", "ws dial: malformed ws or wss URL"},
      {wsURL(closedPort), "ws dial: connect: Connection refused"},
      {wsURL(srv.port(), "/reject"), "ws dial: bad handshake: 403 Forbidden"},
  };
  for (const auto& tc : cases) {
    auto r = wsConn::dial(tc.url);
    ASSERT_FALSE(r.ok()) << tc.url;
    EXPECT_EQ(r.error().text, tc.want) << tc.url;
  }
}

TEST(WsConn, ReadsMessagesLargerThanSixteenMiBWhole) {
  NoProxyEnv np;
  WsTestServer srv;
  auto c = mustDial(wsURL(srv.port()));
  ASSERT_TRUE(c);
  const size_t n = (17u << 20) + 3;
  ASSERT_TRUE(c->writeText("big " + std::to_string(n)).ok());
  auto m = c->read();
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_TRUE(m->binary);
  ASSERT_EQ(m->data.size(), n);
  EXPECT_TRUE(m->data == nvtest::bigPattern(n));
  expectEcho(*c, false, "after the big one");
}

TEST(WsConn, AnswersPingsWhileTheCallerIsNotReading) {
  NoProxyEnv np;
  WsTestServerOptions opt;
  opt.pingOnOpen = true;
  WsTestServer srv(opt);
  auto c = mustDial(wsURL(srv.port()));
  ASSERT_TRUE(c);
  EXPECT_TRUE(nvtest::waitUntil([&] { return srv.pongs() >= 1; }, 5s));
  // Pings amid our own traffic: frames and pongs never interleave.
  ASSERT_TRUE(c->writeText("ping").ok());
  EXPECT_TRUE(nvtest::waitUntil([&] { return srv.pongs() >= 2; }, 5s));
  expectEcho(*c, false, "still fine");
}

TEST(WsConn, CloseFromAnotherThreadWakesBlockedReader) {
  NoProxyEnv np;
  WsTestServer srv;
  auto c = mustDial(wsURL(srv.port()));
  ASSERT_TRUE(c);
  auto reader = std::async(std::launch::async, [&] { return c->read(); });
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);  // really blocked
  std::jthread closer([&] { c->close(); });
  closer.join();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "ws read: connection closed");
  c->close();  // idempotent
  auto w = c->writeText("after close");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "ws write: connection closed");
  EXPECT_FALSE(c->read().ok());
}

TEST(WsConn, ReadFailsWhenThePeerDrops) {
  NoProxyEnv np;
  WsTestServer srv;
  auto c = mustDial(wsURL(srv.port()));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->writeText("drop").ok());
  auto r = c->read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("ws read: ", 0), 0u) << r.error().text;
}

TEST(WsConn, MessagesQueuedBeforeReadingKeepTheirOrder) {
  NoProxyEnv np;
  WsTestServer srv;
  auto c = mustDial(wsURL(srv.port()));
  ASSERT_TRUE(c);
  // More than the read-ahead holds, so reading pauses and resumes.
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(c->writeText(std::to_string(i)).ok());
  }
  for (int i = 0; i < n; ++i) {
    auto m = c->read();
    ASSERT_TRUE(m.ok()) << m.error().text;
    ASSERT_EQ(m->data, std::to_string(i));
  }
}

TEST(WsConn, WriteDeadlineLeavesTheConnectionUsableWhenMet) {
  NoProxyEnv np;
  WsTestServer srv;
  auto c = mustDial(wsURL(srv.port()));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->writeBinary(std::string(1000, 'x'), 100ms).ok());
  ASSERT_TRUE(c->read().ok());
  // Past the deadline of the earlier write: a timer left armed would cut the socket now.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c->writeText("ping").ok());
  EXPECT_TRUE(nvtest::waitUntil([&] { return srv.pongs() >= 1; }, 5s));
  expectEcho(*c, false, "after the deadline");
}

TEST(WsConn, MissedWriteDeadlineFailsEveryLaterWriteAtOnce) {
  NoProxyEnv np;
  WsTestServerOptions opt;
  opt.readMessages = false;
  WsTestServer srv(opt);
  auto c = mustDial(wsURL(srv.port()));
  ASSERT_TRUE(c);
  const std::string chunk(1 << 20, 'z');
  // The kernel absorbs a few MB; 200 MB is far beyond any socket buffer here.
  std::optional<nv::Error> failed;
  for (int i = 0; i < 200 && !failed; ++i) {
    auto st = c->writeBinary(chunk, 300ms);
    if (!st.ok()) failed = st.error();
  }
  ASSERT_TRUE(failed.has_value()) << "writes to a peer that never reads kept succeeding";
  EXPECT_EQ(failed->text, "ws write: deadline exceeded");
  // No deadline now: a write that was really attempted would block forever.
  auto later = std::async(std::launch::async, [&] { return c->writeBinary(chunk); });
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  auto st = later.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, failed->text);
  auto r = c->read();  // the socket is closed as well
  EXPECT_FALSE(r.ok());
}

TEST(WsConn, CancelAbortsADialThatHangsInTheUpgrade) {
  NoProxyEnv np;
  BlackHole hole;
  wsDialCancel cancel;
  auto dial = std::async(std::launch::async, [&] {
    return wsConn::dial(wsURL(hole.port()), &cancel, std::chrono::seconds(60));
  });
  EXPECT_EQ(dial.wait_for(300ms), std::future_status::timeout);
  cancel.cancel();
  EXPECT_TRUE(cancel.cancelled());
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  auto r = dial.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "ws dial: cancelled");
  // Cancelled before it starts: fails at once, nothing connects.
  auto again = wsConn::dial(wsURL(hole.port()), &cancel);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "ws dial: cancelled");
}

TEST(WsConn, DialTimeLimitCoversTheUpgrade) {
  NoProxyEnv np;
  BlackHole hole;
  auto dial = std::async(std::launch::async, [&] {
    return wsConn::dial(wsURL(hole.port()), nullptr, std::chrono::milliseconds(400));
  });
  ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
  auto r = dial.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "ws dial: timed out");
}

// ---- proxies ----

TEST(WsConnProxy, TunnelsThroughTheSchemesProxyWithBasicAuth) {
  NoProxyEnv np;
  WsTestServer srv;
  ConnectProxy proxy({"Basic dXNlcjpwQHNz"});  // user:p@ss
  ConnectProxy wrong;                          // must stay unused
  // Percent-escapes in the proxy URL are undone before encoding.
  std::string withAuth = "http://us%65r:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv hp("HTTP_PROXY", withAuth.c_str());
  ScopedEnv hsp("HTTPS_PROXY", wrong.url().c_str());
  // relay.test is not loopback, so the proxy is used; the proxy maps it to 127.0.0.1.
  std::string url = "ws://relay.test:" + std::to_string(srv.port()) + "/ws";
  auto c = mustDial(url);
  ASSERT_TRUE(c);
  expectEcho(*c, false, "through the tunnel");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "CONNECT relay.test:" + std::to_string(srv.port()) + " HTTP/1.1");
  EXPECT_EQ(reqs[0].proxyAuthorization, "Basic dXNlcjpwQHNz");
  EXPECT_TRUE(wrong.requests().empty());
  auto hs = srv.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(header(hs[0], "Host"), "relay.test:" + std::to_string(srv.port()));
}

TEST(WsConnProxy, RefusedTunnelIsADialError) {
  NoProxyEnv np;
  WsTestServer srv;
  ConnectProxy proxy({"Basic c29tZW9uZTplbHNl"});
  ScopedEnv hp("http_proxy", proxy.url().c_str());  // lower case works too
  auto r = wsConn::dial("ws://relay.test:" + std::to_string(srv.port()) + "/ws");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "ws dial: proxy CONNECT: 407 Proxy Authentication Required");
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(srv.connections(), 0);
}

TEST(WsConnProxy, LoopbackTargetsBypassTheProxy) {
  NoProxyEnv np;
  WsTestServer srv;
  ConnectProxy proxy;
  ScopedEnv hp("HTTP_PROXY", proxy.url().c_str());
  auto c = mustDial(wsURL(srv.port()));
  ASSERT_TRUE(c);
  expectEcho(*c, false, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

// ---- TLS ----

namespace {

// A self-signed certificate for the given subjectAltName, made with the openssl CLI.
struct Cert {
  std::filesystem::path cert, key;
};

nvtest::ProcessOptions quiet() {
  nvtest::ProcessOptions o;
  o.stdoutFile = "/dev/null";
  o.stderrFile = "/dev/null";
  return o;
}

Cert makeCert(const nvtest::TempDir& dir, const std::string& name, const std::string& san) {
  Cert c{dir / (name + ".pem"), dir / (name + ".key")};
  nvtest::Process p(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san,
       "-keyout", c.key.string(), "-out", c.cert.string()},
      quiet());
  auto rc = p.wait(30s);
  EXPECT_EQ(rc, std::optional<int>(0));
  return c;
}

}  // namespace

class WsConnTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    good_ = makeCert(dir_, "relay", "DNS:localhost,DNS:relay.test,IP:127.0.0.1");
    other_ = makeCert(dir_, "other", "DNS:other.test");
  }
  nvtest::TempDir dir_;
  Cert good_, other_;
  NoProxyEnv np_;
};

TEST_F(WsConnTLS, TrustedCertificateWithSNIAndHostName) {
  WsTestServer srv({good_.cert.string(), good_.key.string()});
  ScopedEnv trust("SSL_CERT_FILE", good_.cert.c_str());
  auto c = mustDial("wss://localhost:" + std::to_string(srv.port()) + "/ws");
  ASSERT_TRUE(c);
  expectEcho(*c, true, nvtest::bigPattern(100000));
  auto hs = srv.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].sni, "localhost");
  // An IP address is checked against the certificate's IP entries and sends no SNI.
  auto ip = mustDial("wss://127.0.0.1:" + std::to_string(srv.port()) + "/ws");
  ASSERT_TRUE(ip);
  expectEcho(*ip, false, "by address");
  hs = srv.handshakes();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[1].sni, "");
}

TEST_F(WsConnTLS, RefusesUntrustedOrMismatchedCertificates) {
  WsTestServer srv({good_.cert.string(), good_.key.string()});
  WsTestServer otherSrv({other_.cert.string(), other_.key.string()});
  std::string bundle = nvtest::readFile(good_.cert) + nvtest::readFile(other_.cert);
  nvtest::writeFile(dir_ / "bundle.pem", bundle);
  struct Case {
    const char* trust;  // SSL_CERT_FILE, nullptr: the system store alone
    std::string url;
    std::string want;
  };
  std::string bundlePath = (dir_ / "bundle.pem").string();
  const Case cases[] = {
      {nullptr, "wss://localhost:" + std::to_string(srv.port()) + "/ws",
       "ws dial: tls: certificate verify failed: self-signed certificate"},
      {bundlePath.c_str(), "wss://localhost:" + std::to_string(otherSrv.port()) + "/ws",
       "ws dial: tls: certificate verify failed: hostname mismatch"},
      {bundlePath.c_str(), "wss://127.0.0.1:" + std::to_string(otherSrv.port()) + "/ws",
       "ws dial: tls: certificate verify failed: IP address mismatch"},
  };
  for (const auto& tc : cases) {
    ScopedEnv trust("SSL_CERT_FILE", tc.trust);
    auto r = wsConn::dial(tc.url);
    ASSERT_FALSE(r.ok()) << tc.url;
    EXPECT_EQ(r.error().text, tc.want) << tc.url;
  }
}

TEST_F(WsConnTLS, WssGoesThroughTheHttpsProxy) {
  WsTestServer srv({good_.cert.string(), good_.key.string()});
  ConnectProxy proxy;
  ConnectProxy wrong;
  ScopedEnv trust("SSL_CERT_FILE", good_.cert.c_str());
  ScopedEnv hsp("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str());  // no scheme
  ScopedEnv hp("HTTP_PROXY", wrong.url().c_str());
  auto c = mustDial("wss://relay.test:" + std::to_string(srv.port()) + "/ws");
  ASSERT_TRUE(c);
  expectEcho(*c, false, "tls in a tunnel");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "CONNECT relay.test:" + std::to_string(srv.port()) + " HTTP/1.1");
  EXPECT_EQ(reqs[0].proxyAuthorization, "");
  EXPECT_TRUE(wrong.requests().empty());
  auto hs = srv.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].sni, "relay.test");
}
