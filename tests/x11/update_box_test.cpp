// The update offer through the real Yes/No box on a private X server:
// Escape puts the update off, Return (Yes is the default) starts it.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/service_fixture.h"
#include "support/tempdir.h"
#include "support/update_marker.h"
#include "support/xvfb.h"
#include "update.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nvtest::kMarkerProgram;
using nvtest::readFile;
using nvtest::ScopedEnv;
using nvtest::TempDir;
using nvtest::writeFile;

// The id of the viewable top-level window titled "Norvanta Remote", or "".
// SDL writes the title as UTF-8 only, which xdotool's name search cannot read.
std::string findBox(const std::string& display) {
  // Two xwininfo runs: the first lists the root's children and keeps the first token of each line
  // naming the box, so the last match wins; the second asks that one window for its state.
  nvtest::ProcessOptions po;
  po.env = {{"DISPLAY", display}};
  po.captureStdout = true;
  std::string id;
  {
    nvtest::Process list({"xwininfo", "-root", "-children"}, po);
    while (auto line = list.readLine(5s)) {
      if (line->find("\"Norvanta Remote\"") != std::string::npos) {
        // xwininfo starts each child line with the window id, so reading one whitespace-separated
        // token from the line yields just the id.
        std::istringstream(*line) >> id;
      }
    }
    list.wait(5s);
  }
  // With no matching title there is nothing to ask about, so the second xwininfo run is skipped.
  if (id.empty()) return "";
  nvtest::Process info({"xwininfo", "-id", id}, po);
  bool viewable = false;
  while (auto line = info.readLine(5s)) {
    // Once any line of the window's description mentions IsViewable the flag stays set; a box that
    // exists but is not mapped yet gives "".
    viewable = viewable || line->find("IsViewable") != std::string::npos;
  }
  info.wait(5s);
  return viewable ? id : "";
}

// Waits for the box and presses key on it; false when no box appeared.
bool answerBox(const std::string& display, const std::string& key) {
  std::string id;
  // The assignment inside the condition keeps the last id seen, so when the wait succeeds id
  // already holds the box found on that poll.
  if (!nvtest::waitUntil([&] { return !(id = findBox(display)).empty(); }, 20s, 100ms)) {
    return false;
  }
  nvtest::ProcessOptions po;
  po.env = {{"DISPLAY", display}};
  // windowfocus --sync waits until the box has the focus before the key is sent, so the key goes
  // to the box.
  nvtest::Process press({"xdotool", "windowfocus", "--sync", id, "key", key}, po);
  // Only an exit status of 0 from xdotool within 10 s counts as an answered box.
  return press.wait(10s) == 0;
}

// Runs the check on its own thread while the test answers the box.
nv::updateOutcome checkAnswering(const std::string& apiBase, const std::string& display,
                                 const std::string& key) {
  nv::updateOutcome out;
  // The check blocks while the box waits for an answer, so it runs on its own thread and this
  // thread answers it.
  std::jthread check([&] { out = nv::checkAndApplyUpdate(apiBase); });
  EXPECT_TRUE(answerBox(display, key)) << "no update question appeared";
  // The thread writes out by reference; joining first makes sure the outcome is complete before it
  // is returned.
  check.join();
  return out;
}

TEST(UpdateBox, EscapePutsOffAndReturnStartsTheApplier) {
  std::setlocale(LC_ALL, "C.UTF-8");
  nvtest::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  TempDir tmp;
  ScopedEnv display("DISPLAY", x.display().c_str());
  ScopedEnv home("HOME", tmp.path().c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").c_str());
  ScopedEnv marker("NV_UPDATE_MARKER", (tmp / "marker").c_str());

  fs::create_directories(tmp / "files");
  writeFile(tmp / "files" / "norvanta-new", kMarkerProgram);
  // The manifest's sha256 is taken from the very file the service serves, so the downloaded
  // program matches it.
  auto digest = nv::fileSHA256(tmp / "files" / "norvanta-new");
  ASSERT_TRUE(digest.ok());
  writeFile(tmp / "release.json",
            R"({"version":"0.2.6","download_url":"/downloads/norvanta-new","sha256":")" + *digest +
                R"("})");
  nvtest::ServiceOptions opt;
  opt.extraArgs = {"--release-manifest", (tmp / "release.json").string(), "--files",
                   (tmp / "files").string()};
  nvtest::Service svc(opt);
  ASSERT_TRUE(svc.up());
  // The expected download location under XDG_CONFIG_HOME; its absence after Escape shows that
  // putting off downloads nothing.
  fs::path downloaded = tmp / "config" / "NorvantaRemote" / "update" / "Norvanta-Remote-new";

  nv::updateOutcome later = checkAnswering(svc.apiBase(), x.display(), "Escape");
  EXPECT_FALSE(later.error) << later.error->text;
  EXPECT_FALSE(later.started);
  EXPECT_EQ(later.message, "güncelleme ertelendi (0.2.6)");
  EXPECT_FALSE(fs::exists(downloaded));

  nv::updateOutcome now = checkAnswering(svc.apiBase(), x.display(), "Return");
  ASSERT_FALSE(now.error) << now.error->text;
  EXPECT_TRUE(now.started);
  EXPECT_EQ(now.message, "güncelleniyor 0.2.5 → 0.2.6");
  ASSERT_TRUE(nvtest::waitUntil([&] { return fs::exists(tmp / "marker"); }, 15s))
      << "the downloaded program was not started";
  std::istringstream lines(readFile(tmp / "marker"));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // The started program writes its lines to NV_UPDATE_MARKER; the second must be the apply flag
  // and the third the downloaded path.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "--apply-update");
  EXPECT_EQ(got[2], downloaded.string());
}

}  // namespace
