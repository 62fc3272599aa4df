// The real GTK open-file dialog on a private X server: typed paths come back,
// a folder is refused, cancelling is silent, and nothing hangs the exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "file_send.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- the child side: runs inside dbus-run-session on the test's display ----

void report(const nv::Result<std::string>& r) {
  std::printf("RESULT %s %s\n", r ? "ok" : "err", r ? r->c_str() : r.error().text.c_str());
  std::fflush(stdout);
}

TEST(DialogChild, Run) {
  const char* mode = std::getenv("NV_DIALOG_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of the tests below";
  if (std::string(mode) == "pick") {
    report(nv::pickOpenFile());
    report(nv::pickOpenFile());  // the same GTK thread serves the next dialog
  } else if (std::string(mode) == "cancel-from-viewer") {
    // The viewer ends while the dialog is up: its send task must come back.
    nv::Result<std::string> got = nv::makeError("none");
    std::thread task([&] { got = nv::pickOpenFile(); });
    std::printf("WAITING\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
    }
    nv::cancelOpenFile();
    task.join();
    report(got);
    // Stay up until told, so the test can see the dialog gone while we live.
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
    }
  }
}

// ---- the test side ----

std::string run(const std::string& display, const std::vector<std::string>& argv) {
  std::string cmd = "env DISPLAY=" + display + " ";
  for (const auto& a : argv) cmd += "'" + a + "' ";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    pclose(p);
  }
  return out;
}

class FileDialogTest : public ::testing::Test {
 protected:
  nvtest::Xvfb x;
  nvtest::TempDir home;
  std::unique_ptr<nvtest::Process> child;

  void SetUp() override { ASSERT_FALSE(x.display().empty()) << "Xvfb did not start"; }

  void startChild(const std::string& mode, bool stdinPipe = false) {
    for (const char* d : {"cfg", "data", "cache", "run"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all);
    nvtest::ProcessOptions o;
    o.captureStdout = true;
    o.env = {{"DISPLAY", x.display()},
             {"HOME", home.path().string()},
             {"XDG_CONFIG_HOME", (home / "cfg").string()},
             {"XDG_DATA_HOME", (home / "data").string()},
             {"XDG_CACHE_HOME", (home / "cache").string()},
             {"XDG_RUNTIME_DIR", (home / "run").string()},
             {"LANG", "C.UTF-8"},
             {"NO_AT_BRIDGE", "1"},
             {"GTK_A11Y", "none"},
             {"NV_DIALOG_CHILD", mode},
             // GTK and fontconfig keep caches for the life of the process.
             {"ASAN_OPTIONS", "detect_leaks=0"}};
    std::vector<std::string> argv = {"dbus-run-session", "--", "/proc/self/exe"};
    argv[2] = fs::read_symlink("/proc/self/exe").string();
    argv.push_back("--gtest_filter=DialogChild.Run");
    if (stdinPipe) {
      // The child waits for one line on its standard input; a FIFO carries it.
      fifo = (home / "stdin").string();
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      argv = {"sh", "-c", "exec \"$@\" < " + fifo, "sh", argv[0], argv[1], argv[2], argv[3]};
    }
    child = std::make_unique<nvtest::Process>(argv, o);
  }
  std::string fifo;

  // The dialog's window: among the program's windows (the location entry's
  // completion popup is one too) the one with the dialog's title.
  std::string findDialog() {
    std::string out =
        run(x.display(), {"xdotool", "search", "--onlyvisible", "--class", "file_dialog_test"});
    size_t pos = 0;
    while (pos < out.size()) {
      size_t nl = out.find('\n', pos);
      std::string wid = out.substr(pos, nl - pos);
      pos = nl == std::string::npos ? out.size() : nl + 1;
      if (wid.empty()) continue;
      std::string title = run(x.display(), {"xprop", "-id", wid, "_NET_WM_NAME"});
      if (title.find("\"Norvanta Remote — Dosya gönder\"") != std::string::npos) return wid;
    }
    return {};
  }
  // A dialog other than `old`, which may still be on screen for a moment
  // after it answered.
  std::string waitForDialog(const std::string& old = {}) {
    std::string wid;
    nvtest::waitUntil(
        [&] {
          wid = findDialog();
          return !wid.empty() && wid != old;
        },
        20s, 100ms);
    return wid == old ? std::string() : wid;
  }

  // Ctrl+L opens the location entry; the pauses let the chooser finish
  // each step (focus, the entry's reveal, its completion) under sanitizers.
  void typePath(const std::string& wid, const std::string& path) {
    run(x.display(), {"xdotool", "windowfocus", "--sync", wid});
    std::this_thread::sleep_for(1s);
    run(x.display(), {"xdotool", "key", "--clearmodifiers", "ctrl+l"});
    std::this_thread::sleep_for(1s);
    run(x.display(), {"xdotool", "type", "--delay", "20", path});
    std::this_thread::sleep_for(1s);
    run(x.display(), {"xdotool", "key", "Return"});
  }

  std::string nextResult() {
    for (;;) {
      auto line = child->readLine(20s);
      if (!line) return "<no answer>";
      if (line->rfind("RESULT ", 0) == 0) return line->substr(7);
    }
  }
};

TEST_F(FileDialogTest, AFolderIsNeverHandedBackAndATypedPathIs) {
  fs::create_directories(home / "docs");
  fs::create_directories(home / "empty");
  nvtest::writeFile(home / "docs" / "rapor.txt", "x");
  startChild("pick");

  // A folder typed into the dialog: the chooser opens it and stays up
  // instead of answering (the folder is empty, so nothing inside it can be
  // activated); closing it is a silent cancel. The title is checked by
  // findDialog itself.
  std::string wid = waitForDialog();
  ASSERT_FALSE(wid.empty()) << "no dialog window appeared";
  typePath(wid, (home / "empty").string());
  std::this_thread::sleep_for(1s);
  wid = findDialog();
  EXPECT_FALSE(wid.empty()) << "the dialog answered for a folder";
  run(x.display(), {"xdotool", "windowfocus", "--sync", wid});
  run(x.display(), {"xdotool", "key", "Escape"});
  EXPECT_EQ(nextResult(), "err iptal");

  // The next dialog of the same process: a typed file path comes back.
  wid = waitForDialog(wid);
  ASSERT_FALSE(wid.empty());
  std::string file = (home / "docs" / "rapor.txt").string();
  typePath(wid, file);
  EXPECT_EQ(nextResult(), "ok " + file);
  // The GTK thread is joined at exit without hanging.
  EXPECT_EQ(child->wait(20s), std::optional<int>(0));
}

TEST_F(FileDialogTest, ViewerEndingWithTheDialogOpenDoesNotHang) {
  startChild("cancel-from-viewer", true);
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(waitForDialog().empty());
  ASSERT_EQ(write(fd, "go\n", 3), 3);
  EXPECT_EQ(nextResult(), "err iptal");
  EXPECT_TRUE(nvtest::waitUntil([&] { return findDialog().empty(); }, 5s)) << "dialog stayed";
  EXPECT_TRUE(child->running());
  close(fd);
  EXPECT_EQ(child->wait(20s), std::optional<int>(0));
}

}  // namespace
