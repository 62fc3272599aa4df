// The update check against the real service's release endpoints, and the
// applier with real process starts, in-process and through the program file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/process.h"
#include "support/service_fixture.h"
#include "support/tempdir.h"
#include "support/update_marker.h"
#include "update.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nvtest::kMarkerProgram;
using nvtest::readFile;
using nvtest::TempDir;
using nvtest::writeFile;

void writeProgram(const fs::path& p, const std::string& content) {
  writeFile(p, content);
  fs::permissions(p, static_cast<fs::perms>(0755));
}

// The marker's lines once it exists: "cwd=...", then one line per argument.
std::vector<std::string> waitForMarker(const fs::path& marker) {
  if (!nvtest::waitUntil([&] { return fs::exists(marker); }, 15s)) return {};
  std::vector<std::string> lines;
  std::istringstream in(readFile(marker));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string digestOf(const fs::path& p) {
  auto d = nv::fileSHA256(p);
  EXPECT_TRUE(d.ok());
  return d.ok() ? *d : "";
}

// One service for the suite: it reads its release file at every request, so
// each test publishes its own release before asking.
class UpdateAgainstService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = std::make_unique<TempDir>();
    fs::create_directories(filesDir());
    writeProgram(filesDir() / "norvanta-new", kMarkerProgram);
    publish("norvanta-new", digestOf(filesDir() / "norvanta-new"));
    nvtest::ServiceOptions opt;
    opt.extraArgs = {"--release-manifest", (*suite_ / "release.json").string(), "--files",
                     filesDir().string()};
    svc_ = std::make_unique<nvtest::Service>(opt);
  }
  static void TearDownTestSuite() {
    svc_.reset();
    suite_.reset();
  }
  static fs::path filesDir() { return *suite_ / "files"; }
  // Release 0.2.6 at /downloads/<name> with the given digest.
  static void publish(const std::string& name, const std::string& sha256) {
    writeFile(*suite_ / "release.json", R"({"version":"0.2.6","download_url":"/downloads/)" + name +
                                            R"(","sha256":")" + sha256 + R"("})");
  }

  void SetUp() override {
    ASSERT_TRUE(svc_->up()) << "norvanta-service did not come up";
    publish("norvanta-new", digestOf(filesDir() / "norvanta-new"));
  }
  std::string apiBase() const { return svc_->apiBase(); }
  nv::updateCheckDeps deps(bool answer) {
    nv::updateCheckDeps d;
    d.ask = [this, answer](const std::string& text, unsigned, unsigned) {
      questions.push_back(text);
      return answer;
    };
    d.configDir = tmp.path();  // the real program path and the real detached start
    return d;
  }

  static inline std::unique_ptr<TempDir> suite_;
  static inline std::unique_ptr<nvtest::Service> svc_;
  TempDir tmp;
  fs::path downloaded = tmp / "update" / "Norvanta-Remote-new";
  fs::path marker = tmp / "marker";
  nvtest::ScopedEnv markerEnv{"NV_UPDATE_MARKER", marker.c_str()};
  std::vector<std::string> questions;
};

TEST_F(UpdateAgainstService, AnswerNoDownloadsNothing) {
  auto out = nv::checkAndApplyUpdateWith(apiBase() + "/", deps(false));
  EXPECT_FALSE(out.error) << out.error->text;
  EXPECT_FALSE(out.started);
  EXPECT_EQ(out.message, "güncelleme ertelendi (0.2.6)");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("Yeni sürüm: 0.2.6"), std::string::npos);
  EXPECT_FALSE(fs::exists(downloaded));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateAgainstService, AnswerYesDownloadsChecksAndStartsTheApplier) {
  auto out = nv::checkAndApplyUpdateWith(apiBase(), deps(true));
  ASSERT_FALSE(out.error) << out.error->text;
  EXPECT_TRUE(out.started);
  EXPECT_EQ(out.message, "güncelleniyor 0.2.5 → 0.2.6");
  EXPECT_EQ(readFile(downloaded), kMarkerProgram);

  auto self = nv::selfExePath();
  ASSERT_TRUE(self.ok());
  fs::path selfPath = fs::path(*self).lexically_normal();
  std::vector<std::string> lines = waitForMarker(marker);
  ASSERT_EQ(lines.size(), 4u) << "the downloaded program did not run as the applier";
  EXPECT_EQ(fs::canonical(lines[0].substr(4)), fs::canonical(selfPath.parent_path()));
  EXPECT_EQ(lines[1], "--apply-update");
  EXPECT_EQ(lines[2], downloaded.string());
  EXPECT_EQ(lines[3], selfPath.string());
}

TEST_F(UpdateAgainstService, ServedFileThatChangedIsNeverStarted) {
  writeProgram(filesDir() / "tampered", kMarkerProgram + "# tampered\n");
  publish("tampered", digestOf(filesDir() / "norvanta-new"));
  auto out = nv::checkAndApplyUpdateWith(apiBase(), deps(true));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text, "sha256 uyuşmaz");
  EXPECT_FALSE(out.started);
  EXPECT_FALSE(fs::exists(downloaded));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateAgainstService, MissingFileOnTheServiceRemovesThePreviousDownload) {
  publish("absent", digestOf(filesDir() / "norvanta-new"));
  fs::create_directories(downloaded.parent_path());
  writeFile(downloaded, "previous download");
  auto out = nv::checkAndApplyUpdateWith(apiBase(), deps(true));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text, "indirme: http 404 Not Found");
  EXPECT_FALSE(fs::exists(downloaded));
}

class UpdateApplier : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(binDir);
    fs::create_directories(dlDir);
    writeProgram(source, kMarkerProgram);
  }
  // The program file, or empty (with the test skipped) when it is not built.
  std::string program() {
    std::string p = nvtest::binPath("norvanta-remote");
    return fs::exists(p) ? p : "";
  }
  void expectTargetRanWithoutArguments() {
    EXPECT_EQ(readFile(target), kMarkerProgram);
    EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0755));
    std::vector<std::string> lines = waitForMarker(marker);
    ASSERT_EQ(lines.size(), 1u) << "the replaced program was not started, or not bare";
    EXPECT_EQ(fs::canonical(lines[0].substr(4)), fs::canonical(binDir));
    EXPECT_EQ(readFile(source), kMarkerProgram) << "the source stays in the download folder";
  }

  TempDir tmp;
  fs::path binDir = tmp / "bin";
  fs::path dlDir = tmp / "update";
  fs::path source = dlDir / "Norvanta-Remote-new";
  fs::path target = binDir / "norvanta-remote";
  fs::path marker = tmp / "marker";
  nvtest::ScopedEnv markerEnv{"NV_UPDATE_MARKER", marker.c_str()};
};

TEST_F(UpdateApplier, ReplacesAndStartsTheTarget) {
  writeFile(target, "old program");
  auto st = nv::runApplyUpdate(source.string(), target.string());
  ASSERT_TRUE(st.ok()) << st.error().text;
  expectTargetRanWithoutArguments();
}

TEST_F(UpdateApplier, ProgramInApplierModeCreatesMissingTargetAndStartsIt) {
  if (program().empty()) GTEST_SKIP() << "norvanta-remote is not built";
  nvtest::ProcessOptions po;
  po.stderrFile = (tmp / "stderr").string();
  nvtest::Process p(
      {nvtest::binPath("norvanta-remote"), "--apply-update", source.string(), target.string()}, po);
  EXPECT_EQ(p.wait(20s), 0) << readFile(tmp / "stderr");
  expectTargetRanWithoutArguments();
}

TEST_F(UpdateApplier, ProgramInApplierModeReportsUnreadableSource) {
  if (program().empty()) GTEST_SKIP() << "norvanta-remote is not built";
  writeFile(target, "old program");
  nvtest::ProcessOptions po;
  po.stderrFile = (tmp / "stderr").string();
  nvtest::Process p({program(), "--apply-update", (dlDir / "missing").string(), target.string()},
                    po);
  EXPECT_EQ(p.wait(20s), 1);
  std::string err = readFile(tmp / "stderr");
  EXPECT_TRUE(err.starts_with("apply-update: ")) << err;
  EXPECT_NE(err.find((dlDir / "missing").string()), std::string::npos) << err;
  EXPECT_EQ(readFile(target), "old program");
}

}  // namespace
