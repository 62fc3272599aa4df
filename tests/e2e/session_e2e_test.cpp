// Two PCs on one machine (one X server each), one service on loopback: a
// supporter connects to a sharing PC through the control windows, sees its
// screen, controls it, sends a file, leaves and connects again; then the
// same system is broken on purpose.
#include <signal.h>

#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/two_pcs.h"
#include "server/tests/service_util.h"
#include "support/service_fixture.h"
#include "wire.h"
#include "ws_conn.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nvtest::credentials;
using nvtest::Desktop;
using nvtest::kStopStartButton;
using nvtest::near;
using nvtest::rgb;
using nvtest::TestWindow;
using nvtest::xwindow;

// A's test window: left of the control window (980×700, centred on 1280×800).
constexpr int kTX = 4, kTY = 100, kTW = 140, kTH = 500;
constexpr int kTCX = kTX + kTW / 2, kTCY = kTY + kTH / 2;
constexpr unsigned long kMagenta = 0xE0209F;
const rgb kMagentaRgb{0xE0, 0x20, 0x9F};
constexpr unsigned long kTeal = 0x10C0B0;
const rgb kTealRgb{0x10, 0xC0, 0xB0};

// A child of that process running the named program; 0 when none.
pid_t childRunning(pid_t parent, const std::string& program) {
  const std::string base = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent);
  std::istringstream kids(nvtest::readFile(base + "/children"));
  for (pid_t k = 0; kids >> k;) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(k) + "/exe", ec);
    if (!ec && exe.filename() == program) return k;
  }
  return 0;
}

class SessionE2E : public ::testing::Test, protected nvtest::twoPCs {
 protected:
  void SetUp() override { ASSERT_EQ(problem(), ""); }

  // What both screens showed when something went wrong, for the person
  // reading the failure: e2e-shots/<test>-{a,b}.png in the build folder.
  void TearDown() override {
    if (HasFailure()) shots("end");
  }
  void shots(const std::string& tag) {
    const fs::path dir = fs::current_path() / "e2e-shots";
    fs::create_directories(dir);
    const std::string name =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + tag;
    a.tool({"import", "-window", "root", (dir / (name + "-a.png")).string()});
    b.tool({"import", "-window", "root", (dir / (name + "-b.png")).string()});
    std::string names;
    for (xwindow w : b.look().topLevels()) names += "\"" + b.look().name(w) + "\" ";
    std::cout << "screens: " << dir.string() << "/" << name << "-{a,b}.png\n"
              << "B's windows: " << names << "\nA's log:\n"
              << a.log("control.log") << "B's viewer log:\n"
              << b.log("viewer.log") << "service log:\n"
              << serviceLog();
  }

  credentials share() {
    std::string err;
    credentials c = shareA(&err);
    EXPECT_FALSE(c.id.empty()) << err;
    return c;
  }

  xwindow connect(const credentials& c) {
    std::string err;
    xwindow w = connectFromB(c, &err);
    EXPECT_TRUE(w) << err;
    return w;
  }

  // Closes the viewer the way a person does: close, then "Evet".
  void closeViewerWithYes(xwindow viewer) {
    // Once in a few whole runs the first press on a viewer opened a moment
    // before brought no question (cause not found); a person presses again.
    std::optional<xwindow> box;
    for (int attempt = 0; attempt < 3 && !box; ++attempt) {
      if (attempt > 0) std::cout << "close button pressed again\n";
      b.look().pressCloseButton(viewer);
      box = b.look().dialog(10s);
    }
    ASSERT_TRUE(box) << "no question asked";
    auto img = b.look().grab(*box);
    ASSERT_TRUE(img);
    auto yes = nvtest::yesButton(*img);
    ASSERT_TRUE(yes) << "no buttons in the box";
    b.click(yes->first, yes->second);
    EXPECT_TRUE(nvtest::waitUntil([&] { return !b.look().exists(viewer); }, 20s));
  }

  // Ctrl+O in B's viewer, then the file typed into the picker.
  void sendWithCtrlO(xwindow viewer, const fs::path& file) {
    // Into the window as a person would (the click lands on A's empty corner).
    if (auto img = b.look().grab(viewer)) b.click(img->x + 2, img->y + 2);
    b.tool({"xdotool", "windowfocus", "--sync", std::to_string(viewer)});
    // Held across ticks as a hand holds it: a chord within one tick of the
    // game loop shows Control already up again.
    b.tool({"xdotool", "keydown", "ctrl"});
    std::this_thread::sleep_for(100ms);
    b.tool({"xdotool", "key", "o"});
    std::this_thread::sleep_for(100ms);
    b.tool({"xdotool", "keyup", "ctrl"});
    xwindow chooser = waitNamed(b, "Norvanta Remote — Dosya gönder", 30s);
    if (!chooser) shots("picker");
    ASSERT_TRUE(chooser) << "no file picker";
    // Ctrl+L opens the location entry; the pauses let the chooser finish
    // each step (focus, the entry's reveal, its completion).
    b.tool({"xdotool", "windowfocus", "--sync", std::to_string(chooser)});
    std::this_thread::sleep_for(1s);
    b.tool({"xdotool", "key", "--clearmodifiers", "ctrl+l"});
    std::this_thread::sleep_for(1s);
    b.tool({"xdotool", "type", "--delay", "20", file.string()});
    std::this_thread::sleep_for(1s);
    b.tool({"xdotool", "key", "Return"});
  }

  // A viewer started by the test itself (its exit code and its end are ours),
  // joined to A through the API as the control page would do it.
  std::unique_ptr<nvtest::Process> startOwnViewer(const credentials& c, std::string* sessionID) {
    if (viewerInst.empty())
      viewerInst = svctest::registerInstallation(svc->apiBase(), "support-pc");
    auto r = svctest::connect(svc->apiBase(), viewerInst, c.id, c.password);
    if (!r) {
      ADD_FAILURE() << r.error().text;
      return nullptr;
    }
    *sessionID = r->sessionID;
    return b.start({"--viewer", r->sessionID, viewerInst}, "viewer.log");
  }

  struct ownViewer {
    std::unique_ptr<nvtest::Process> proc;
    std::string sessionID;
    xwindow win = 0;
  };
  // An own viewer joined to A, its window showing A's test window.
  void openOwnViewer(const credentials& c, ownViewer* v) {
    v->proc = startOwnViewer(c, &v->sessionID);
    ASSERT_TRUE(v->proc);
    auto w = b.look().viewerWindow(30s);
    ASSERT_TRUE(w) << b.log("viewer.log");
    v->win = *w;
    ASSERT_TRUE(viewerShows(v->win, kTCX, kTCY, kMagentaRgb)) << b.log("viewer.log");
  }

  std::string viewerInst;
};

TEST_F(SessionE2E, SupporterSeesControlsSendsAFileLeavesAndComesBack) {
  TestWindow target(a.display(), kTX, kTY, kTW, kTH, kMagenta);
  credentials c = share();
  ASSERT_FALSE(c.id.empty());

  xwindow viewer = connect(c);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewerShows(viewer, kTCX, kTCY, kMagentaRgb)) << "A's window is not on B's screen";
  // And it follows A's screen.
  target.setColour(kTeal);
  EXPECT_TRUE(viewerShows(viewer, kTCX, kTCY, kTealRgb));

  // A click in B's viewer lands on A's window, at the same place.
  target.focus();
  target.events.clear();
  const int ax = kTX + 60, ay = kTY + 150;
  auto [bx, by] = onViewer(viewer, ax, ay);
  b.click(bx, by);
  // The wire carries fractions of the whole viewer window, margin included.
  auto vimg = b.look().grab(viewer);
  ASSERT_TRUE(vimg);
  const int wantX = (bx - vimg->x) * aw / vimg->w, wantY = (by - vimg->y) * ah / vimg->h;
  EXPECT_TRUE(
      nvtest::waitUntil([&] { return a.look().pointer() == std::make_pair(wantX, wantY); }, 10s))
      << a.look().pointer().first << "," << a.look().pointer().second << " not " << wantX << ","
      << wantY;
  // Typed text, then the wheel.
  b.tool({"xdotool", "windowfocus", "--sync", std::to_string(viewer)});
  b.tool({"xdotool", "type", "--delay", "50", "nv7"});
  b.tool({"xdotool", "click", "5"});
  bool all = nvtest::waitUntil(
      [&] {
        target.pump(50);
        auto has = [&](const std::string& prefix) {
          for (auto& e : target.events)
            if (e.starts_with(prefix)) return true;
          return false;
        };
        return has("press 1 ") && has("release 1 ") && has("key n") && has("key v") &&
               has("key 7") && has("press 5 ");
      },
      20s, 50ms);
  std::string seen;
  for (auto& e : target.events) seen += e + "; ";
  EXPECT_TRUE(all) << seen;
  // The click came at the place the pointer went to.
  for (auto& e : target.events) {
    if (!e.starts_with("press 1 ")) continue;
    int x = 0, y = 0;
    std::sscanf(e.c_str(), "press 1 %d %d", &x, &y);
    EXPECT_EQ(x, wantX - kTX);
    EXPECT_EQ(y, wantY - kTY);
    break;
  }

  // Ctrl+O: a file goes over whole.
  const fs::path sent = b.home() / "rapor-2026.bin";
  nvtest::writeRandomFile(sent, 6 * 1024 * 1024 + 123);
  ASSERT_NO_FATAL_FAILURE(sendWithCtrlO(viewer, sent));
  const fs::path arrived = a.incoming() / sent.filename();
  const std::string want = nvtest::sha256File(sent);
  EXPECT_TRUE(nvtest::waitUntil([&] { return nvtest::sha256File(arrived) == want; }, 120s, 250ms))
      << a.log("control.log");

  // Leaving with "Evet" ends the session at the service.
  closeViewerWithYes(viewer);
  // The viewer reports the end through the API as it exits.
  EXPECT_TRUE(nvtest::waitUntil([&] { return serviceLogCount("its viewer") == 1; }, 20s))
      << serviceLog();
  EXPECT_EQ(serviceLogCount("meta event \"viewer_close\""), 1u);
  EXPECT_TRUE(
      nvtest::waitUntil([&] { return serviceLogCount("relay: viewer of session") == 1; }, 20s));

  // A waits again: a second connect works and shows A's screen.
  xwindow again = connect(c);
  ASSERT_TRUE(again);
  EXPECT_TRUE(viewerShows(again, kTCX, kTCY, kTealRgb));
  EXPECT_TRUE(controlA->running());
  closeViewerWithYes(again);
}

TEST_F(SessionE2E, ServiceKilledMidSessionEndsTheViewerAndSharingStartsAgainLater) {
  TestWindow target(a.display(), kTX, kTY, kTW, kTH, kMagenta);
  credentials c = share();
  ASSERT_FALSE(c.id.empty());
  ownViewer v;
  ASSERT_NO_FATAL_FAILURE(openOwnViewer(c, &v));

  const int port = svc->port();
  svc->kill();
  // The viewer shows the lost connection and ends on its own, with 0.
  auto code = v.proc->wait(30s);
  ASSERT_TRUE(code.has_value()) << "the viewer is still running";
  EXPECT_EQ(*code, 0) << b.log("viewer.log");
  EXPECT_TRUE(controlA->running()) << a.log("control.log");

  // The service comes back; A's user stops and starts sharing again.
  ASSERT_TRUE(startService(port)) << serviceLog();
  clickPage(a, winA, kStopStartButton);  // "Paylaşımı Durdur"
  std::this_thread::sleep_for(2s);
  const size_t waitingBefore = serviceLogCount("waiting (");
  clickPage(a, winA, kStopStartButton);  // "Paylaşımı Başlat", in the same place
  ASSERT_TRUE(nvtest::waitUntil([&] { return serviceLogCount("waiting (") > waitingBefore; }, 30s))
      << serviceLog() << a.log("control.log");
  credentials c2 = share();
  ownViewer v2;
  ASSERT_NO_FATAL_FAILURE(openOwnViewer(c2, &v2));
}

TEST_F(SessionE2E, ViewerKilledMidTransferLeavesNoFileOnTheSharingPC) {
  TestWindow target(a.display(), kTX, kTY, kTW, kTH, kMagenta);
  credentials c = share();
  ASSERT_FALSE(c.id.empty());
  ownViewer v;
  ASSERT_NO_FATAL_FAILURE(openOwnViewer(c, &v));

  const fs::path sent = b.home() / "buyuk.bin";
  nvtest::writeRandomFile(sent, 100 << 20);
  ASSERT_NO_FATAL_FAILURE(sendWithCtrlO(v.win, sent));

  // Killed while the file is on its way: a partial file exists on A.
  auto partial = [&] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(a.incoming(), ec)) {
      if (e.is_regular_file() && e.file_size() > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(nvtest::waitUntil(partial, 60s, 5ms)) << b.log("viewer.log");
  // The viewer itself, not the session bus runner around it.
  const pid_t vpid = childRunning(v.proc->pid(), "norvanta-remote");
  ASSERT_GT(vpid, 0);
  ::kill(vpid, SIGKILL);
  v.proc->wait(10s);

  EXPECT_TRUE(nvtest::waitUntil(
      [&] { return serviceLogCount("relay: viewer of session " + v.sessionID.substr(0, 8)) >= 1; },
      30s))
      << serviceLog();
  bool empty = nvtest::waitUntil(
      [&] {
        std::error_code ec;
        return fs::is_empty(a.incoming(), ec) && !ec;
      },
      30s, 100ms);
  std::string left;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(a.incoming(), ec))
    left += e.path().filename().string() + " ";
  EXPECT_TRUE(empty) << "left on A: " << left;
  EXPECT_FALSE(fs::exists(a.incoming() / "buyuk.bin"));
  EXPECT_TRUE(controlA->running());
}

TEST_F(SessionE2E, HostileViewerEndDoesNotBreakTheServiceOrTheSharingPC) {
  TestWindow target(a.display(), kTX, kTY, kTW, kTH, kMagenta);
  credentials c = share();
  ASSERT_FALSE(c.id.empty());
  const std::string inst = svctest::registerInstallation(svc->apiBase(), "hostile-pc");

  auto join = [&]() -> std::unique_ptr<nv::wsConn> {
    auto r = svctest::connect(svc->apiBase(), inst, c.id, c.password);
    if (!r) {
      ADD_FAILURE() << r.error().text;
      return nullptr;
    }
    auto ws = svctest::dial(svc->wsURL());
    if (!ws || !ws->writeText(nv::wire::viewerJoin(r->sessionID, inst))) return nullptr;
    return ws;
  };

  {
    auto ws = join();
    ASSERT_TRUE(ws);
    EXPECT_TRUE(ws->writeText("}{ not json"));
    EXPECT_TRUE(ws->writeText(R"({"type":"launch","cmd":"rm -rf /"})"));
    EXPECT_TRUE(ws->writeText(R"({"type":"input","kind":"key","key_code":"x"})"));
    EXPECT_TRUE(ws->writeText(R"({"type":"file_start","transfer_id":"../../x","name":"../../evil",)"
                              R"("size":-5})"));
    EXPECT_TRUE(ws->writeBinary(std::string("\x02short", 6)));
    // A flood of pointer moves over A's screen.
    for (int i = 0; i < 5000; ++i) {
      if (!ws->writeText(nv::wire::inputPointer("move", (i % 100) / 100.0, 0.5, ""))) break;
    }
    // Far above any frame or chunk: the relay drops this end.
    (void)ws->writeBinary(std::string(64 << 20, '\x03'));
    // Frames may still be on their way; then the relay's close.
    auto drained = std::async(std::launch::async, [&] {
      while (ws->read()) {
      }
    });
    const bool ended = drained.wait_for(30s) == std::future_status::ready;
    ws->close();
    drained.get();
    EXPECT_TRUE(ended) << "the relay kept the connection";
  }
  EXPECT_TRUE(controlA->running()) << a.log("control.log");
  std::string seen;
  for (auto& e : fs::directory_iterator(a.home(), fs::directory_options::skip_permission_denied))
    seen += e.path().filename().string() + " ";
  EXPECT_FALSE(fs::exists(a.home() / "evil")) << seen;
  EXPECT_FALSE(fs::exists(a.incoming() / "evil"));

  // Afterwards an honest viewer gets A's screen as before.
  ownViewer v;
  ASSERT_NO_FATAL_FAILURE(openOwnViewer(c, &v));
  std::cout << "service refused:\n";
  std::istringstream log(serviceLog());
  for (std::string l; std::getline(log, l);)
    if (l.find("limit") != std::string::npos || l.find("refused") != std::string::npos ||
        l.find("closed") != std::string::npos)
      std::cout << "  " << l << "\n";
}

}  // namespace
