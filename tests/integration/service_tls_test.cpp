// The service over TLS (one port for API and relay), and what its log holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/tests/service_util.h"
#include "support/tempdir.h"
#include "wire.h"

using namespace std::chrono_literals;

namespace {

// Runs a program and returns its standard output (empty on failure).
std::string runOutput(std::vector<std::string> argv, const nvtest::TempDir& dir) {
  nvtest::ProcessOptions po;
  po.stdoutFile = (dir / "out.txt").string();
  po.stderrFile = (dir / "cmd-err.txt").string();
  nvtest::Process p(std::move(argv), po);
  auto code = p.wait(30s);
  if (!code || *code != 0) return "";
  return nvtest::readFile(dir / "out.txt");
}

std::string jsonField(const std::string& body, const char* key) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

}  // namespace

TEST(ServiceTLS, ApiAndRelayOnOneTLSPort) {
  nvtest::TempDir dir;
  auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  nvtest::Process gen(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
      nvtest::ProcessOptions{{}, {}, "", "/dev/null", "/dev/null", false});
  ASSERT_EQ(gen.wait(60s).value_or(-1), 0);

  nvtest::Service svc(nvtest::ServiceOptions{
      {"--tls-cert", cert, "--tls-key", key, "--password-iterations", "1000"}, ""});
  ASSERT_TRUE(svc.up());
  std::string base = "https://127.0.0.1:" + std::to_string(svc.port()) + "/api/v1";
  auto post = [&](const std::string& path, const std::string& body) {
    return runOutput({"curl", "-sS", "--cacert", cert, "-H", "Content-Type: application/json",
                      "--data-binary", body, base + path},
                     dir);
  };
  auto hostID =
      jsonField(post("/installations/register", R"({"hostname":"h"})"), "installation_id");
  auto viewerID =
      jsonField(post("/installations/register", R"({"hostname":"v"})"), "installation_id");
  ASSERT_EQ(hostID.size(), 32u);
  auto sharing = post("/device/host", R"({"installation_id":")" + hostID + "\"}");
  auto pid = jsonField(sharing, "public_id"), pw = jsonField(sharing, "password");
  ASSERT_EQ(pid.size(), 9u) << sharing;
  auto sid = jsonField(
      post("/session/connect", R"({"installation_id":")" + viewerID + R"(","public_id":")" + pid +
                                   R"(","password":")" + pw + "\"}"),
      "session_id");
  ASSERT_EQ(sid.size(), 32u);

  // The program's own WebSocket client, trusting this certificate.
  nvtest::ScopedEnv trust("SSL_CERT_FILE", cert.c_str());
  std::string wss = "wss://127.0.0.1:" + std::to_string(svc.port()) + "/ws";
  auto host = svctest::dial(wss);
  auto viewer = svctest::dial(wss);
  ASSERT_TRUE(host && viewer);
  ASSERT_TRUE(host->writeText(nv::wire::hostWait(pid)).ok());
  ASSERT_TRUE(viewer->writeText(nv::wire::viewerJoin(sid, viewerID)).ok());
  for (auto* end : {host.get(), viewer.get()}) {
    auto m = svctest::readFor(*end);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, nv::wire::sessionReady());
  }
  ASSERT_TRUE(host->writeBinary(nv::wire::frameMessage("\xff\xd8 over tls")).ok());
  auto f = svctest::readFor(*viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "\xff\xd8 over tls");

  // A plain-HTTP caller on the TLS port gets nothing, and the service goes on.
  auto plain = svctest::rawHTTP(svc.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
  EXPECT_EQ(plain.find("norvanta-service"), std::string::npos);
  EXPECT_EQ(jsonField(post("/installations/register", "{}"), "installation_id").size(), 32u);
}

TEST(ServiceLog, HoldsNoPasswordsOrWholeSecretIDs) {
  nvtest::TempDir dir;
  auto log = (dir / "service.log").string();
  std::string pw, sid, host, viewer;
  {
    nvtest::Service svc(nvtest::ServiceOptions{{"--password-iterations", "1000"}, log});
    ASSERT_TRUE(svc.up());
    auto p = svctest::openPairedSession(svc);
    ASSERT_TRUE(p.host && p.viewer);
    pw = p.password;
    sid = p.sessionID;
    host = p.hostID;
    viewer = p.viewerID;
    std::string wrong = pw == "000000" ? "000001" : "000000";
    EXPECT_FALSE(svctest::connect(svc.apiBase(), viewer, p.publicID, wrong).ok());
    ASSERT_TRUE(p.viewer->writeText(nv::wire::meta("viewer_close")).ok());
    p.viewer->close();
    ASSERT_TRUE(svctest::readFor(*p.host));  // peer_left
    svc.stop();
  }
  auto text = nvtest::readFile(log);
  // The log says what happened...
  EXPECT_NE(text.find("paired"), std::string::npos) << text;
  EXPECT_NE(text.find("wrong Public ID or password"), std::string::npos) << text;
  EXPECT_NE(text.find("viewer_close"), std::string::npos) << text;
  // ...without the secrets.
  EXPECT_EQ(text.find(pw), std::string::npos) << text;
  EXPECT_EQ(text.find(sid), std::string::npos);
  EXPECT_EQ(text.find(host), std::string::npos);
  EXPECT_EQ(text.find(viewer), std::string::npos);
}
