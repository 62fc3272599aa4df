// The real viewer process (norvanta-remote --viewer from this build tree)
// on a private Xvfb, joined through norvanta-service to a host end that
// sends 1440×810 frames at 10 a second: the viewer's CPU share and its
// resident memory, beside the same viewer idle (no frames).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "config.h"
#include "ids.h"
#include "server/tests/service_util.h"
#include "support/process.h"
#include "support/service_fixture.h"
#include "support/tempdir.h"
#include "support/xvfb.h"
#include "viewer_screen.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// utime + stime in seconds.
double cpuSeconds(pid_t pid) {
  // Reads /proc/<pid>/stat whole. The command name in parentheses may hold spaces, so fields are
  // counted from the last ')'. An unreadable file gives an empty string and so 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string tok;
  long ut = 0, st = 0;
  // The text after ") " starts at field 3, the state. Fields 14 and 15 are utime and stime in
  // clock ticks, divided by _SC_CLK_TCK below: 250 ticks at 100 per second is 2.5 s.
  for (int field = 3; in >> tok; ++field) {
    if (field == 14) ut = std::stol(tok);
    if (field == 15) {
      st = std::stol(tok);
      break;
    }
  }
  return double(ut + st) / sysconf(_SC_CLK_TCK);
}

long statusKB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    // The prefix test matches lines such as "VmRSS:   51234 kB". stol skips the spaces and stops
    // at " kB", giving 51234. A key that is not found gives -1.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 15;
  nvtest::TempDir home;
  nvtest::Xvfb x(1400, 900);
  nvtest::Service svc;
  if (x.display().empty() || !svc.up()) {
    std::fprintf(stderr, "no Xvfb or no service (NV_BIN_DIR=%s)\n", getenv("NV_BIN_DIR"));
    return 1;
  }
  const std::string api = svc.apiBase();
  std::string hostID = svctest::registerInstallation(api, "host");
  std::string viewerID = svctest::registerInstallation(api, "viewer");
  auto share = svctest::startSharing(api, hostID);
  auto host = svctest::dial(svc.wsURL());
  if (!share || !host) return 1;
  (void)host->writeText(nv::wire::hostWait(nv::onlyDigits(share->publicID)));
  std::this_thread::sleep_for(100ms);
  auto c = svctest::connect(api, viewerID, share->publicID, share->password);
  if (!c) return 1;

  // The path matches the XDG_CONFIG_HOME passed to the viewer below, so the viewer reads the
  // config written here.
  std::filesystem::create_directories(home / "cfg/NorvantaRemote");
  nv::config cfg;
  cfg.InstallationID = viewerID;
  cfg.APIBase = api;
  cfg.WSURL = svc.wsURL();
  nvtest::writeFile(home / "cfg/NorvantaRemote/config.json", *nv::encodeConfig(cfg));
  nvtest::ProcessOptions o;
  o.env = {{"DISPLAY", x.display()},
           {"HOME", home.path().string()},
           {"XDG_CONFIG_HOME", (home / "cfg").string()},
           {"LANG", "C.UTF-8"},
           {"SDL_RENDER_DRIVER", "software"}};
  nvtest::Process viewer({nvtest::binPath("norvanta-remote"), "--viewer", c->sessionID, viewerID},
                         o);
  // Reader for the host end: it only needs to keep the connection drained.
  std::jthread reader([&] {
    // Ends once read() comes back falsy. The jthread joins when main returns, which comes after
    // host->close().
    while (host->read()) {
    }
  });

  // Eight picture variants are sent in turn, so successive frames differ.
  std::vector<std::string> frames;
  for (int i = 0; i < 8; ++i)
    frames.push_back(nv::wire::frameMessage(nvbench::screenJPEG(1440, 810, i)));
  std::printf("frames: 1440x810 JPEG q68 4:2:0, about %zu KB each\n", frames[0].size() / 1024);

  std::this_thread::sleep_for(3s);  // window up, first ticks done
  const pid_t pid = viewer.pid();
  // CPU share is the stat delta over wall time: 0.6 s of CPU over 15 s is 4.0 % of one core.
  // Memory figures are read once, at the end of the window.
  auto measure = [&](bool send, const char* what) {
    double c0 = cpuSeconds(pid);
    auto t0 = clk::now();
    auto next = t0;
    int n = 0;
    while (clk::now() - t0 < std::chrono::seconds(seconds)) {
      if (send) (void)host->writeBinary(frames[n++ % frames.size()]);
      // Pacing from a fixed schedule, rather than sleeping 100 ms after each write, holds the rate
      // at 10 per second even when a write takes time.
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
    double wall = std::chrono::duration<double>(clk::now() - t0).count();
    double c1 = cpuSeconds(pid);
    std::printf(
        "%-26s CPU %.1f %% of one core over %.0f s; RSS %ld KB (peak %ld KB; heap and other "
        "private %ld KB, mapped files %ld KB)\n",
        what, 100 * (c1 - c0) / wall, wall, statusKB(pid, "VmRSS"), statusKB(pid, "VmHWM"),
        statusKB(pid, "RssAnon"), statusKB(pid, "RssFile"));
  };
  measure(false, "viewer idle (no frames)");
  measure(true, "viewer at 10 frames/s");
  std::printf("goal: resident memory < 120 MB (122880 KB)\n");
  // Stops the viewer with SIGTERM and gives it up to 20 s to exit before the host end closes.
  viewer.signal(SIGTERM);
  viewer.wait(20s);
  host->close();
  return 0;
}
