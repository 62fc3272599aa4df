#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/tempdir.h"
#include "update.h"

namespace {

namespace fs = std::filesystem;
using nvtest::readFile;
using nvtest::TempDir;
using nvtest::writeFile;

// The shared test server answering from a route table; unknown paths get 404.
class tinyHttpServer {
 public:
  struct reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
  };

  std::string base() const { return http_.base(); }
  void route(const std::string& path, reply r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  // "METHOD target" of every request so far.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : http_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  nvtest::HttpResp answer(const nvtest::HttpReq& req) {
    reply r{404, "Not Found", "no such file"};
    {
      std::lock_guard lock(mu_);
      if (auto it = routes_.find(req.target); it != routes_.end()) r = it->second;
    }
    nvtest::HttpResp resp;
    resp.status = r.status;
    resp.statusLine = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason;
    resp.body = r.body;
    return resp;
  }

  std::mutex mu_;
  std::map<std::string, reply> routes_;
  nvtest::HttpServer http_{[this](const nvtest::HttpReq& req) { return answer(req); }};
};

std::string sha256Of(const std::string& bytes, const TempDir& dir) {
  fs::path p = dir / "digest-input";
  writeFile(p, bytes);
  auto d = nv::fileSHA256(p);
  EXPECT_TRUE(d.ok());
  fs::remove(p);
  return d.ok() ? *d : std::string();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string manifest(const std::string& version, const std::string& url, const std::string& sha) {
  return R"({"version":")" + version + R"(","download_url":")" + url + R"(","sha256":")" + sha +
         R"("})";
}

struct startCall {
  std::string path;
  std::vector<std::string> args;
  std::string workDir;
};

struct askCall {
  std::string text;
  unsigned icon;
  unsigned defButton;
};

// The check wired to this test's server, question and process start.
class UpdateCheck : public ::testing::Test {
 protected:
  nv::updateCheckDeps deps() {
    nv::updateCheckDeps d;
    d.ask = [this](const std::string& text, unsigned icon, unsigned def) {
      asks.push_back({text, icon, def});
      return answer;
    };
    d.selfPath = [this]() -> nv::Result<std::string> { return selfPath; };
    d.start = [this](const std::string& path, const std::vector<std::string>& args,
                     const std::string& workDir) -> nv::Status {
      starts.push_back({path, args, workDir});
      if (!startError.empty()) return nv::makeError(startError);
      return {};
    };
    d.configDir = cfgDir.path();
    return d;
  }
  nv::updateOutcome check() { return nv::checkAndApplyUpdateWith(server.base() + "/api", deps()); }
  void serveVersion(const std::string& body) {
    server.route("/api/v1/client/version", {200, "OK", body});
  }
  fs::path downloaded() const { return cfgDir / "update" / "Norvanta-Remote-new"; }
  int downloadRequests() {
    int n = 0;
    for (const auto& r : server.requests()) n += r.starts_with("GET /downloads/") ? 1 : 0;
    return n;
  }

  tinyHttpServer server;
  TempDir cfgDir;
  TempDir scratch;
  bool answer = true;
  std::string selfPath = "/opt/norvanta/../norvanta/bin/./norvanta-remote";
  std::string startError;
  std::vector<askCall> asks;
  std::vector<startCall> starts;
  const std::string payload = "#!/bin/false\nthe new program\n" + std::string(200000, 'x');
};

TEST(UpdateDigest, FileSHA256KnownDigests) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // crosses the read buffer many times
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, digest] : cases) {
    SCOPED_TRACE("size " + std::to_string(content.size()));
    writeFile(dir / "f", content);
    auto d = nv::fileSHA256(dir / "f");
    ASSERT_TRUE(d.ok()) << d.error().text;
    EXPECT_EQ(*d, digest);
  }
  EXPECT_FALSE(nv::fileSHA256(dir / "missing").ok());
}

TEST(UpdateFetch, TrailingSlashesOfTheBaseAndLenientKeys) {
  tinyHttpServer server;
  server.route(
      "/api/v1/client/version",
      {200, "OK", R"({"Version":"0.2.6","DOWNLOAD_URL":"http://x/y","Sha256":"ab","other":[1]})"});
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE("base suffix \"" + suffix + "\"");
    auto rv = nv::fetchRemoteVersion(server.base() + "/api" + suffix);
    ASSERT_TRUE(rv.ok()) << rv.error().text;
    EXPECT_EQ(rv->Version, "0.2.6");
    EXPECT_EQ(rv->DownloadURL, "http://x/y");
    EXPECT_EQ(rv->SHA256, "ab");
  }
  EXPECT_EQ(server.requests(), std::vector<std::string>(3, "GET /api/v1/client/version"));
}

TEST(UpdateFetch, FailuresTable) {
  struct failCase {
    const char* name;
    int status;
    const char* reason;
    std::string body;
    std::string error;  // exact text, or "*json" for a decoding error
  };
  const failCase cases[] = {
      {"server error", 500, "Internal Server Error", "boom",
       "version 500 Internal Server Error: boom"},
      {"not found", 404, "Not Found", "", "version 404 Not Found: "},
      {"sha256 missing", 200, "OK", R"({"version":"0.2.6","download_url":"http://x/y"})",
       "eksik version bilgisi"},
      {"sha256 empty", 200, "OK", manifest("0.2.6", "http://x/y", ""), "eksik version bilgisi"},
      {"url null", 200, "OK", R"({"version":"0.2.6","download_url":null,"sha256":"ab"})",
       "eksik version bilgisi"},
      {"version empty", 200, "OK", manifest("", "http://x/y", "ab"), "eksik version bilgisi"},
      {"json null", 200, "OK", "null", "eksik version bilgisi"},
      {"version a number", 200, "OK", R"({"version":26,"download_url":"u","sha256":"ab"})",
       "*json"},
      {"an array", 200, "OK", "[]", "*json"},
      {"not json", 200, "OK", "<html>", "*json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tinyHttpServer server;
    server.route("/v1/client/version", {c.status, c.reason, c.body});
    auto rv = nv::fetchRemoteVersion(server.base());
    ASSERT_FALSE(rv.ok());
    if (c.error == "*json") {
      EXPECT_NE(rv.error().text, "eksik version bilgisi");
      EXPECT_FALSE(rv.error().text.empty());
    } else {
      EXPECT_EQ(rv.error().text, c.error);
    }
  }
}

TEST(UpdateFetch, NoServiceIsAnError) {
  int port;
  {
    tinyHttpServer gone;
    port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  auto rv = nv::fetchRemoteVersion("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(rv.ok());
  EXPECT_NE(rv.error().text.find("127.0.0.1"), std::string::npos) << rv.error().text;
}

TEST(UpdateDownload, StatusErrorLeavesNoFileAndOtherSchemesAreRefused) {
  tinyHttpServer server;
  TempDir dir;
  server.route("/downloads/a", {200, "OK", "content"});
  server.route("/downloads/empty", {200, "OK", ""});
  server.route("/downloads/gone", {410, "Gone", "this body must not land in the file"});

  ASSERT_TRUE(nv::downloadFile(server.base() + "/downloads/a", dir / "a").ok());
  EXPECT_EQ(readFile(dir / "a"), "content");
  struct stat st {};
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the download must be startable";

  ASSERT_TRUE(nv::downloadFile(server.base() + "/downloads/empty", dir / "empty").ok());
  EXPECT_TRUE(fs::exists(dir / "empty"));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);

  auto gone = nv::downloadFile(server.base() + "/downloads/gone", dir / "gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text, "http 410 Gone");
  EXPECT_FALSE(fs::exists(dir / "gone"));

  writeFile(dir / "secret", "local file");
  auto local = nv::downloadFile("file://" + (dir / "secret").string(), dir / "copy");
  ASSERT_FALSE(local.ok());
  EXPECT_FALSE(fs::exists(dir / "copy"));
}

TEST_F(UpdateCheck, NotNewerGivesUpToDateWithoutQuestion) {
  for (const char* v : {"0.2.5", "v0.2.5", " 0.2.5 ", "0.2.5.1", "0.2.4", "0.1"}) {
    SCOPED_TRACE(v);
    serveVersion(manifest(v, server.base() + "/downloads/new", "ab"));
    auto out = check();
    EXPECT_FALSE(out.error) << out.error->text;
    EXPECT_FALSE(out.started);
    EXPECT_EQ(out.message, "güncel 0.2.5");
  }
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(downloadRequests(), 0);
  EXPECT_TRUE(starts.empty());
}

TEST_F(UpdateCheck, NoAnswerPutsOffWithoutDownload) {
  answer = false;
  for (const char* v : {"0.2.6", "0.3", "1"}) {
    SCOPED_TRACE(v);
    asks.clear();
    server.route("/downloads/new", {200, "OK", payload});
    serveVersion(manifest(v, server.base() + "/downloads/new", sha256Of(payload, scratch)));
    auto out = check();
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(out.started);
    EXPECT_EQ(out.message, std::string("güncelleme ertelendi (") + v + ")");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].text, std::string("Güncelleme mevcut.\n\nMevcut sürüm: 0.2.5\nYeni sürüm: ") +
                                v + "\n\nŞimdi güncellemek ister misiniz?");
    EXPECT_EQ(asks[0].icon, 0x40u);
    EXPECT_EQ(asks[0].defButton, 0u);
  }
  EXPECT_EQ(downloadRequests(), 0);
  EXPECT_FALSE(fs::exists(downloaded()));
  EXPECT_TRUE(starts.empty());
}

TEST_F(UpdateCheck, YesDownloadsChecksUpperCaseDigestAndStartsApplier) {
  server.route("/downloads/new", {200, "OK", payload});
  serveVersion(
      manifest("0.2.6", server.base() + "/downloads/new", upper(sha256Of(payload, scratch))));
  auto out = check();
  ASSERT_FALSE(out.error) << out.error->text;
  EXPECT_TRUE(out.started);
  EXPECT_EQ(out.message, "güncelleniyor 0.2.5 → 0.2.6");
  EXPECT_EQ(asks.size(), 1u);
  EXPECT_EQ(readFile(downloaded()), payload);
  struct stat st {};
  ASSERT_EQ(stat(downloaded().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, downloaded().string());
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"--apply-update", downloaded().string(),
                                                      "/opt/norvanta/bin/norvanta-remote"}));
  EXPECT_EQ(starts[0].workDir, "/opt/norvanta/bin");
}

TEST_F(UpdateCheck, DigestWithBlankIsRefusedAndFileDeleted) {
  server.route("/downloads/new", {200, "OK", payload});
  std::string digest = sha256Of(payload, scratch);
  for (std::string given : {" " + digest, digest + " ", sha256Of("other", scratch)}) {
    SCOPED_TRACE("digest \"" + given + "\"");
    serveVersion(manifest("0.2.6", server.base() + "/downloads/new", given));
    auto out = check();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text, "sha256 uyuşmaz");
    EXPECT_FALSE(out.started);
    EXPECT_FALSE(fs::exists(downloaded()));
  }
  EXPECT_EQ(downloadRequests(), 3);
  EXPECT_TRUE(starts.empty());
}

TEST_F(UpdateCheck, PreviousDownloadDeletedFirstEvenWhenDownloadFails) {
  fs::create_directories(downloaded().parent_path());
  writeFile(downloaded(), "the previous download");
  serveVersion(manifest("0.2.6", server.base() + "/downloads/missing", sha256Of(payload, scratch)));
  auto out = check();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text, "indirme: http 404 Not Found");
  EXPECT_FALSE(out.started);
  EXPECT_FALSE(fs::exists(downloaded()));
  EXPECT_EQ(downloadRequests(), 1);
  EXPECT_TRUE(starts.empty());
}

TEST_F(UpdateCheck, MissingDigestDownloadsAndStartsNothing) {
  server.route("/downloads/new", {200, "OK", payload});
  serveVersion(R"({"version":"0.2.6","download_url":")" + server.base() + R"(/downloads/new"})");
  auto out = check();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text, "eksik version bilgisi");
  EXPECT_FALSE(out.started);
  EXPECT_TRUE(out.message.empty());
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(downloadRequests(), 0);
  EXPECT_FALSE(fs::exists(downloaded()));
  EXPECT_TRUE(starts.empty());
}

TEST_F(UpdateCheck, FailuresAfterTheAnswer) {
  server.route("/downloads/new", {200, "OK", payload});
  std::string digest = sha256Of(payload, scratch);

  startError = "exec failed";
  serveVersion(manifest("0.2.6", server.base() + "/downloads/new", digest));
  auto out = check();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text, "apply start: exec failed");
  EXPECT_FALSE(out.started);
  EXPECT_EQ(starts.size(), 1u);

  // Only web addresses are downloaded.
  starts.clear();
  writeFile(scratch / "local", payload);
  serveVersion(manifest("0.2.6", "file://" + (scratch / "local").string(), digest));
  out = check();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->text.starts_with("indirme: ")) << out.error->text;
  EXPECT_FALSE(fs::exists(downloaded()));
  EXPECT_TRUE(starts.empty());
}

TEST_F(UpdateCheck, ProgramPathErrorEndsTheCheckBeforeDownload) {
  server.route("/downloads/new", {200, "OK", payload});
  serveVersion(manifest("0.2.6", server.base() + "/downloads/new", sha256Of(payload, scratch)));
  auto d = deps();
  d.selfPath = []() -> nv::Result<std::string> { return nv::makeError("no /proc"); };
  auto out = nv::checkAndApplyUpdateWith(server.base() + "/api/", d);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text, "no /proc");
  EXPECT_EQ(downloadRequests(), 0);
  EXPECT_TRUE(starts.empty());
}

}  // namespace
