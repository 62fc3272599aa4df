// The service's HTTP API through the program's own apiPost and HTTP client.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "http_curl.h"
#include "server/tests/service_util.h"
#include "service_client.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
using svctest::connect;
using svctest::registerInstallation;
using svctest::startSharing;

namespace {

// True only when s has exactly n characters and each is a decimal digit. For example,
// allDigits("123", 4) and allDigits("12a", 3) are both false.
bool allDigits(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789") == std::string::npos;
}

// Puts a dash before every group of three digits except the first. So "123456789" becomes
// "123-456-789" and "123456" becomes "123-456", the form a person types from the page.
std::string dashed(const std::string& digits) {
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && i % 3 == 0) out.push_back('-');
    out.push_back(digits[i]);
  }
  return out;
}

// Starts a service with a low --password-iterations count so password hashing stays quick. Extra
// options are appended after it.
nvtest::Service fastService(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--password-iterations", "1000"};
  args.insert(args.end(), extra.begin(), extra.end());
  return nvtest::Service(nvtest::ServiceOptions{args, ""});
}

}  // namespace

// A registration without an ID gets 32 lowercase hex digits. Re-registering with that ID keeps it
// even under a new hostname. An ID the service never issued, or one made of SQL-like text, is
// replaced by a fresh 32-character ID.
TEST(ServiceAPI, RegisterIssuesKeepsAndReplacesUnknownIDs) {
  auto svc = fastService();
  ASSERT_TRUE(svc.up());
  auto a = registerInstallation(svc.apiBase());
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_EQ(registerInstallation(svc.apiBase(), "renamed", a), a);
  auto b = registerInstallation(svc.apiBase(), "pc", "ffffffffffffffffffffffffffffffff");
  EXPECT_NE(b, "ffffffffffffffffffffffffffffffff");
  EXPECT_NE(b, a);
  EXPECT_EQ(registerInstallation(svc.apiBase(), "pc", "' OR 1=1 --").size(), 32u);
}

// One full life of a session: the host shares, the viewer connects with dashed credentials and
// beats, the viewer ends the session, and the host stops sharing.
TEST(ServiceAPI, WholeFlowHostConnectHeartbeatEndStop) {
  auto svc = fastService();
  ASSERT_TRUE(svc.up());
  auto host = registerInstallation(svc.apiBase(), "ofis-bilgisayari");
  auto viewer = registerInstallation(svc.apiBase(), "destek");
  auto sh = startSharing(svc.apiBase(), host, "Muhasebe PC");
  ASSERT_TRUE(sh.ok()) << sh.error().text;
  // Public IDs are nine digits with no leading zero; passwords are six digits.
  EXPECT_TRUE(allDigits(sh->publicID, 9)) << sh->publicID;
  EXPECT_NE(sh->publicID[0], '0');
  EXPECT_TRUE(allDigits(sh->password, 6)) << sh->password;

  // Typed as the page shows them, dashes included.
  auto c = connect(svc.apiBase(), viewer, dashed(sh->publicID), dashed(sh->password));
  ASSERT_TRUE(c.ok()) << c.error().text;
  EXPECT_TRUE(std::regex_match(c->sessionID, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(c->hostPublicID, sh->publicID);
  EXPECT_EQ(c->hostDisplayName, "Muhasebe PC");
  EXPECT_EQ(c->hostHostname, "ofis-bilgisayari");
  EXPECT_EQ(c->hostOSInfo, "linux/amd64");

  // apiPostObject fills beat with the reply, which for a good heartbeat must be a JSON object.
  nlohmann::json beat;
  auto st = nv::apiPostObject(svc.apiBase(), "/v1/session/heartbeat",
                              {{"session_id", c->sessionID}, {"installation_id", viewer}}, beat);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_TRUE(beat.is_object());

  // Only the installation that opened the session may beat or end it.
  st = nv::apiPostObject(svc.apiBase(), "/v1/session/heartbeat",
                         {{"session_id", c->sessionID}, {"installation_id", host}}, beat);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "404 Not Found: Oturum bulunamadı.");
  // Ending the session as the host fails as well, so the session is still open for the viewer's
  // own end below.
  st = nv::apiPost(svc.apiBase(), "/v1/session/end",
                   {{"session_id", c->sessionID}, {"installation_id", host}, {"reason", "x"}});
  EXPECT_FALSE(st.ok());

  st = nv::apiPost(
      svc.apiBase(), "/v1/session/end",
      {{"session_id", c->sessionID}, {"installation_id", viewer}, {"reason", "viewer_exit"}});
  ASSERT_TRUE(st.ok()) << st.error().text;
  st = nv::apiPostObject(svc.apiBase(), "/v1/session/heartbeat",
                         {{"session_id", c->sessionID}, {"installation_id", viewer}}, beat);
  // After the end, the same heartbeat gets 410 rather than 404. The session is still known but
  // finished, unlike the host's earlier unknown pairing.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "410 Gone: Oturum sona erdi.");

  // Stop: the Public ID no longer opens sessions.
  ASSERT_TRUE(nv::apiPost(svc.apiBase(), "/v1/device/stop", {{"installation_id", host}}).ok());
  // After stop, the old pair gets the same 403 text as a wrong password, so the reply does not
  // tell a stopped ID from a bad guess.
  auto again = connect(svc.apiBase(), viewer, sh->publicID, sh->password);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "403 Forbidden: Uzak ID veya parola hatalı.");
}

// Sharing twice from one host issues a new Public ID, and only the newest pair still connects.
TEST(ServiceAPI, NewSharingReplacesTheOldPublicID) {
  auto svc = fastService();
  ASSERT_TRUE(svc.up());
  auto host = registerInstallation(svc.apiBase());
  auto viewer = registerInstallation(svc.apiBase());
  auto first = startSharing(svc.apiBase(), host);
  auto second = startSharing(svc.apiBase(), host);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->publicID, second->publicID);
  EXPECT_FALSE(connect(svc.apiBase(), viewer, first->publicID, first->password).ok());
  EXPECT_TRUE(connect(svc.apiBase(), viewer, second->publicID, second->password).ok());
}

// Each refusal must arrive as one error text combining the status code, reason phrase and the
// service's message.
TEST(ServiceAPI, RefusalsAreReadable) {
  auto svc = fastService();
  ASSERT_TRUE(svc.up());
  auto host = registerInstallation(svc.apiBase());
  auto viewer = registerInstallation(svc.apiBase());
  auto sh = startSharing(svc.apiBase(), host);
  ASSERT_TRUE(sh.ok());
  // Both passwords are six digits, so choosing between "000000" and "000001" always gives one that
  // differs from the issued password.
  std::string wrongPass = sh->password == "000000" ? "000001" : "000000";
  struct row {
    const char* what;
    std::string path;
    nlohmann::json body;
    std::string want;
  };
  // The rows cover a wrong password, an unused dashed Public ID, an unknown and an empty
  // installation ID, an unknown session, a 300-byte hostname against the 255-byte limit, and an
  // unserved path.
  const row rows[] = {
      {"wrong password",
       "/v1/session/connect",
       {{"installation_id", viewer}, {"public_id", sh->publicID}, {"password", wrongPass}},
       "403 Forbidden: Uzak ID veya parola hatalı."},
      {"unknown Public ID",
       "/v1/session/connect",
       {{"installation_id", viewer}, {"public_id", "100-000-000"}, {"password", sh->password}},
       "403 Forbidden: Uzak ID veya parola hatalı."},
      {"unknown installation at connect",
       "/v1/session/connect",
       {{"installation_id", "nope"}, {"public_id", sh->publicID}, {"password", sh->password}},
       "403 Forbidden: Kurulum tanınmadı. Programı yeniden başlatıp tekrar deneyin."},
      {"unknown installation at host",
       "/v1/device/host",
       {{"installation_id", ""}},
       "403 Forbidden: Kurulum tanınmadı. Programı yeniden başlatıp tekrar deneyin."},
      {"unknown session",
       "/v1/session/heartbeat",
       {{"session_id", "0123"}, {"installation_id", viewer}},
       "404 Not Found: Oturum bulunamadı."},
      {"overlong field",
       "/v1/installations/register",
       {{"installation_id", ""}, {"hostname", std::string(300, 'h')}},
       "400 Bad Request: Geçersiz istek: \"hostname\" alanı çok uzun (en çok 255 bayt)."},
      {"no such path",
       "/v1/device/nothing",
       {{"a", 1}},
       "404 Not Found: Bulunamadı: bu adreste bir hizmet yok."},
  };
  // ASSERT_FALSE stops at the first row that unexpectedly succeeds, and r.what names that row in
  // the failure output.
  for (const auto& r : rows) {
    auto st = nv::apiPost(svc.apiBase(), r.path, r.body);
    ASSERT_FALSE(st.ok()) << r.what;
    EXPECT_EQ(st.error().text, r.want) << r.what;
  }
  // Keys are read leniently: letter case does not matter.
  std::string sid;
  // replyFields maps reply keys to output strings, so sid receives the session_id from a
  // successful reply.
  auto st = nv::apiPost(
      svc.apiBase(), "/v1/session/connect",
      {{"Installation_ID", viewer}, {"PUBLIC_ID", sh->publicID}, {"Password", sh->password}},
      nv::replyFields{{"session_id", &sid}});
  EXPECT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(sid.size(), 32u);
}

// With a limit of 3 and a 60000 ms wait, guesses past the limit are held back, and the reply
// reports the seconds remaining.
TEST(ServiceAPI, GuessesAreLimitedWith429) {
  auto svc = fastService({"--attempt-limit", "3", "--attempt-wait-ms", "60000"});
  ASSERT_TRUE(svc.up());
  auto host = registerInstallation(svc.apiBase());
  auto viewer = registerInstallation(svc.apiBase());
  auto sh = startSharing(svc.apiBase(), host);
  ASSERT_TRUE(sh.ok());
  std::string wrong = sh->password == "999999" ? "999998" : "999999";
  for (int i = 0; i < 3; ++i) {
    auto c = connect(svc.apiBase(), viewer, sh->publicID, wrong);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text, "403 Forbidden: Uzak ID veya parola hatalı.") << i;
  }
  // A fourth wrong guess is still answered with 403. The hold-back shows only from the next
  // attempt on.
  auto c = connect(svc.apiBase(), viewer, sh->publicID, wrong);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text, "403 Forbidden: Uzak ID veya parola hatalı.");
  // Now held back, even with the right password: nothing is checked while waiting.
  c = connect(svc.apiBase(), viewer, sh->publicID, sh->password);
  ASSERT_FALSE(c.ok());
  // The seconds may read 59 or 60, depending on how much of the 60000 ms has passed when the reply
  // is built.
  EXPECT_TRUE(std::regex_match(
      c.error().text,
      std::regex("429 Too Many Requests: Çok fazla hatalı deneme\\. Lütfen (59|60) saniye sonra "
                 "yeniden deneyin\\.")))
      << c.error().text;
}

TEST(ServiceAPI, RepeatedWrongGuessesReplaceThePassword) {
  // --rotate-after 4 replaces the password on the fourth wrong guess, and the high attempt limit
  // keeps 429 out of the way. The successful connect after three wrong guesses does not stop the
  // fourth from rotating.
  auto svc = fastService({"--attempt-limit", "100", "--rotate-after", "4"});
  ASSERT_TRUE(svc.up());
  auto host = registerInstallation(svc.apiBase());
  auto viewer = registerInstallation(svc.apiBase());
  auto sh = startSharing(svc.apiBase(), host);
  ASSERT_TRUE(sh.ok());
  std::string wrong = sh->password == "999999" ? "999998" : "999999";
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(connect(svc.apiBase(), viewer, sh->publicID, wrong).ok());
  // Three wrong guesses: the password still works.
  ASSERT_TRUE(connect(svc.apiBase(), viewer, sh->publicID, sh->password).ok());
  EXPECT_FALSE(connect(svc.apiBase(), viewer, sh->publicID, wrong).ok());  // fourth: rotated
  auto c = connect(svc.apiBase(), viewer, sh->publicID, sh->password);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text, "403 Forbidden: Uzak ID veya parola hatalı.");
  // Sharing again gives a working pair.
  auto fresh = startSharing(svc.apiBase(), host);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(connect(svc.apiBase(), viewer, fresh->publicID, fresh->password).ok());
}

// Without --release-manifest, the version endpoint answers 404 with a plain-text body. The raw
// HTTP client is used so the status and body can be read directly.
TEST(ServiceAPI, VersionWithoutManifestIs404) {
  auto svc = fastService();
  ASSERT_TRUE(svc.up());
  nv::httpRequest req;
  req.url = svc.apiBase() + "/v1/client/version";
  auto r = nv::httpDo(req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Sürüm bilgisi yok: bu sunucuda yayın tanımlanmamış.");
}

TEST(ServiceAPI, VersionAndDownloadsFromTheirFolder) {
  nvtest::TempDir dir;
  std::filesystem::create_directories(dir / "files");
  // 300000 bytes of a pattern that includes zero and high bytes. A download that stops at a NUL or
  // changes any byte then fails the comparison.
  std::string program(300000, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 31 + 7);
  nvtest::writeFile(dir / "files" / "Norvanta-Remote-new", program);
  // secret.txt lies beside the files folder, not in it. The path checks below must never reveal
  // its content.
  nvtest::writeFile(dir / "secret.txt", "do not serve");
  // The sha256 value is only checked to come back from the version reply unchanged.
  std::string sha(64, 'a');
  // download_url in the manifest is a relative path.
  nvtest::writeFile(
      dir / "release.json",
      R"({"version":"0.3.0","download_url":"/downloads/Norvanta-Remote-new","sha256":")" + sha +
          "\"}");
  auto svc = fastService(
      {"--release-manifest", (dir / "release.json").string(), "--files", (dir / "files").string()});
  ASSERT_TRUE(svc.up());

  nv::httpRequest req;
  req.url = svc.apiBase() + "/v1/client/version";
  auto r = nv::httpDo(req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = nlohmann::json::parse(r->body);
  // The reply turns the relative download_url into an absolute URL on the service's own address
  // and port.
  std::string base = "http://127.0.0.1:" + std::to_string(svc.port());
  EXPECT_EQ(j["version"], "0.3.0");
  EXPECT_EQ(j["sha256"], sha);
  EXPECT_EQ(j["download_url"], base + "/downloads/Norvanta-Remote-new");

  req.url = j["download_url"];
  r = nv::httpDo(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  // Comparing with == inside EXPECT_TRUE prints only the body size on mismatch, not 300000 bytes.
  EXPECT_TRUE(r->body == program) << r->body.size();

  // Only plain names inside the folder; raw requests, so no client tidies the path.
  for (std::string path :
       {"/downloads/../secret.txt", "/downloads/..%2Fsecret.txt", "/downloads/%2e%2e/secret.txt",
        "/downloads/.hidden", "/downloads/files/Norvanta-Remote-new", "/downloads/",
        "/downloads/.."}) {
    // Every path must get 404. The set covers climbing out with .., percent-encoded dots or slash,
    // a dot file, a subfolder name, an empty name and a bare "..".
    auto reply = svctest::rawHTTP(svc.port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // rfind with position 0 checks that the reply starts with the 404 status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << path << " → " << reply.substr(0, 60);
    EXPECT_EQ(reply.find("do not serve"), std::string::npos) << path;
  }
}

// Each malformed request below may be refused or cut off. Afterwards, a normal registration must
// still succeed.
TEST(ServiceAPI, HostileHTTPLeavesTheServiceWorking) {
  auto svc = fastService();
  ASSERT_TRUE(svc.up());
  struct row {
    const char* what;
    std::string request;
    std::string statusPrefix;  // empty: any reply or none
  };
  // Builds a POST with an exact Content-Length, so only the body content is malformed, not the
  // message framing.
  auto post = [](const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // The rows expect 413 for a 200000-byte body, 431 for a 20000-byte header, 400 for bad or
  // non-object JSON or invalid UTF-8, 405 for GET on a POST path, and 404 for a websocket upgrade
  // off the relay path.
  const row rows[] = {
      {"garbage", "\x16\x03\x01 hello there\r\n\r\n", ""},
      {"body too big",
       "POST /api/v1/installations/register HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" +
           std::string(200000, '{'),
       "HTTP/1.1 413"},
      {"header too big",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"not JSON", post("/api/v1/device/host", "{{{{{"), "HTTP/1.1 400"},
      {"JSON array", post("/api/v1/session/connect", "[]"), "HTTP/1.1 400"},
      {"wrong method", "GET /api/v1/session/connect HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405"},
      {"ws upgrade elsewhere",
       "GET /api/v1/x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 404"},
      {"invalid UTF-8 in JSON",
       post("/api/v1/installations/register", "{\"hostname\":\"\xff\xfe\"}"), "HTTP/1.1 400"},
  };
  for (const auto& r : rows) {
    auto reply = svctest::rawHTTP(svc.port(), r.request);
    // An empty statusPrefix means any reply, or none, is acceptable; only the service's survival
    // matters for that row.
    if (!r.statusPrefix.empty()) {
      EXPECT_EQ(reply.rfind(r.statusPrefix, 0), 0u) << r.what << ": " << reply.substr(0, 80);
    }
  }
  // A 32-character ID here shows the service kept serving after every row.
  EXPECT_EQ(registerInstallation(svc.apiBase()).size(), 32u);
}

// SIGTERM after some traffic must make the process exit within 10 s with exit code 0.
TEST(ServiceAPI, EndsCleanlyOnSigterm) {
  auto svc = fastService();
  ASSERT_TRUE(svc.up());
  (void)registerInstallation(svc.apiBase());
  svc.process().signal(SIGTERM);
  auto code = svc.process().wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

// Each bad command line must exit with the row's code and write its text to stderr. The rows use 2
// for option errors (missing --db, non-numeric --threads, unknown option) and 1 for failures while
// starting.
TEST(ServiceAPI, BadStartsExitWithAReadableLine) {
  nvtest::TempDir dir;
  // A manifest with a version but no download_url, which the service is expected to name in its
  // error.
  nvtest::writeFile(dir / "bad.json", R"({"version":"1"})");
  struct row {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  // A free port keeps the failing rows from failing only because the address is taken.
  int port = nvtest::freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  const row rows[] = {
      {{"--listen", listen}, 2, "--db gerekli"},
      {{"--listen", listen, "--db", ":memory:", "--threads", "zero"}, 2, "--threads"},
      {{"--listen", listen, "--db", ":memory:", "--bogus"}, 2, "bilinmeyen seçenek: --bogus"},
      {{"--listen", "nonsense", "--db", ":memory:"}, 1, "dinleme adresi"},
      {{"--listen", listen, "--db", ":memory:", "--release-manifest", (dir / "bad.json").string()},
       1,
       "download_url"},
      {{"--listen", listen, "--db", ":memory:", "--tls-cert", (dir / "none.pem").string(),
        "--tls-key", (dir / "none.pem").string()},
       1,
       "TLS"},
      {{"--listen", listen, "--db", (dir / "no" / "such" / "db").string()}, 1, "veritabanı"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv{nvtest::binPath("norvanta-service")};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    nvtest::ProcessOptions po;
    // stderr of each run goes to err.txt, which is read after that process has ended.
    po.stderrFile = (dir / "err.txt").string();
    nvtest::Process p(argv, po);
    auto code = p.wait(10s);
    ASSERT_TRUE(code.has_value()) << r.says;
    EXPECT_EQ(*code, r.code) << r.says;
    EXPECT_NE(nvtest::readFile(dir / "err.txt").find(r.says), std::string::npos)
        << nvtest::readFile(dir / "err.txt");
  }
}
