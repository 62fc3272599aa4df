#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "update.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nvtest::readFile;
using nvtest::TempDir;
using nvtest::writeFile;

struct startCall {
  std::string path;
  std::vector<std::string> args;
  std::string workDir;
};

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::chrono::milliseconds> expectedWaits(int failedAttempts) {
  std::vector<std::chrono::milliseconds> w{800ms};
  w.insert(w.end(), static_cast<size_t>(failedAttempts), 400ms);
  return w;
}

// Caps the size of files this process may write, so a write fails part-way
// with EFBIG the way it would on a full disk (root is not exempt).
class fileSizeCap {
 public:
  explicit fileSizeCap(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~fileSizeCap() { lift(); }
  fileSizeCap(const fileSizeCap&) = delete;
  fileSizeCap& operator=(const fileSizeCap&) = delete;
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
  bool lifted_ = false;
};

class UpdateApply : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(binDir);
    fs::create_directories(dlDir);
    writeFile(source, newContent);
  }
  nv::applyDeps deps() {
    nv::applyDeps d;
    d.sleep = [this](std::chrono::milliseconds ms) {
      waits.push_back(ms);
      if (onSleep) onSleep();
    };
    d.start = [this](const std::string& path, const std::vector<std::string>& args,
                     const std::string& workDir) -> nv::Status {
      starts.push_back({path, args, workDir});
      if (!startError.empty()) return nv::makeError(startError);
      return {};
    };
    return d;
  }
  void expectStartedTarget() {
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].path, target.string());
    EXPECT_TRUE(starts[0].args.empty());
    EXPECT_EQ(starts[0].workDir, binDir.string());
  }

  TempDir tmp;
  fs::path binDir = tmp / "bin";
  fs::path dlDir = tmp / "update";
  fs::path source = dlDir / "Norvanta-Remote-new";
  fs::path target = binDir / "norvanta-remote";
  const std::string oldContent = "the old program";
  const std::string newContent = "the new program " + std::string(256 * 1024, 'n');
  std::vector<std::chrono::milliseconds> waits;
  std::vector<startCall> starts;
  std::function<void()> onSleep;
  std::string startError;
};

TEST_F(UpdateApply, ReplacesTargetAndStartsIt) {
  writeFile(target, oldContent);
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  auto st = nv::runApplyUpdateWith(source.string(), target.string(), deps());
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(readFile(target), newContent);
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(waits, expectedWaits(0));
  expectStartedTarget();
  // Nothing but the program file is left in its folder; the source stays.
  EXPECT_EQ(names(binDir), std::vector<std::string>{"norvanta-remote"});
  EXPECT_EQ(readFile(source), newContent);
}

TEST_F(UpdateApply, CreatesMissingTarget) {
  auto st = nv::runApplyUpdateWith(source.string(), target.string(), deps());
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(readFile(target), newContent);
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0755));
  expectStartedTarget();
}

TEST_F(UpdateApply, RelativeTargetIsStartedByItsFullPath) {
  writeFile(target, oldContent);
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto st = nv::runApplyUpdateWith(source.string(), "bin/norvanta-remote", deps());
  fs::current_path(cwd);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(readFile(target), newContent);
  expectStartedTarget();
}

TEST_F(UpdateApply, UnreadableSourceLeavesTargetUntouched) {
  writeFile(target, oldContent);
  fs::remove(source);
  auto st = nv::runApplyUpdateWith(source.string(), target.string(), deps());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find(source.string()), std::string::npos) << st.error().text;
  EXPECT_EQ(readFile(target), oldContent);
  EXPECT_EQ(waits, expectedWaits(0));
  EXPECT_TRUE(starts.empty());
}

TEST_F(UpdateApply, StartFailureIsReportedWithNewContentInPlace) {
  writeFile(target, oldContent);
  startError = "exec failed";
  auto st = nv::runApplyUpdateWith(source.string(), target.string(), deps());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "exec failed");
  EXPECT_EQ(readFile(target), newContent);
}

TEST_F(UpdateApply, WriteFailingPartWayGivesUpAfter30AttemptsAndKeepsOldFileWhole) {
  writeFile(target, oldContent);
  nv::Status st;
  {
    fileSizeCap cap(64 * 1024);  // the new content is larger: every write fails part-way
    st = nv::runApplyUpdateWith(source.string(), target.string(), deps());
  }
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text.starts_with("üzerine yazılamadı: ")) << st.error().text;
  EXPECT_NE(st.error().text.find(std::strerror(EFBIG)), std::string::npos) << st.error().text;
  EXPECT_EQ(waits, expectedWaits(30));
  EXPECT_EQ(readFile(target), oldContent);
  EXPECT_EQ(names(binDir), std::vector<std::string>{"norvanta-remote"});
  EXPECT_TRUE(starts.empty());
}

TEST_F(UpdateApply, TargetFreedAfterThreeFailuresIsReplacedAtTheNextAttempt) {
  writeFile(target, oldContent);
  nv::Status st;
  {
    fileSizeCap cap(64 * 1024);
    onSleep = [&] {
      if (waits.size() == 4) cap.lift();  // the first wait plus three retries
    };
    st = nv::runApplyUpdateWith(source.string(), target.string(), deps());
  }
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(waits, expectedWaits(3));
  EXPECT_EQ(readFile(target), newContent);
  EXPECT_EQ(names(binDir), std::vector<std::string>{"norvanta-remote"});
  expectStartedTarget();
}

// The target's folder is read-only. Root ignores permission bits, so as root the
// folder is made read-only by a read-only bind mount in a mount namespace that
// only the applier's thread sees.
TEST_F(UpdateApply, ReadOnlyFolderGivesUpAfter30AttemptsAndKeepsOldFile) {
  writeFile(target, oldContent);
  std::string skipReason;
  nv::Status st;
  if (geteuid() != 0) {
    fs::permissions(binDir, fs::perms::owner_read | fs::perms::owner_exec);
    st = nv::runApplyUpdateWith(source.string(), target.string(), deps());
    fs::permissions(binDir, fs::perms::owner_all);
  } else {
    std::thread([&] {
      // CLONE_NEWNS implies CLONE_FS: the new namespace is this thread's alone.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(binDir.c_str(), binDir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, binDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        skipReason =
            std::string("root without a private read-only bind mount: ") + std::strerror(errno);
        return;
      }
      st = nv::runApplyUpdateWith(source.string(), target.string(), deps());
    }).join();
  }
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text.starts_with("üzerine yazılamadı: ")) << st.error().text;
  EXPECT_EQ(waits, expectedWaits(30));
  EXPECT_EQ(readFile(target), oldContent);
  EXPECT_EQ(names(binDir), std::vector<std::string>{"norvanta-remote"});
  EXPECT_TRUE(starts.empty());
}

}  // namespace
