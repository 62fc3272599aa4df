// Whole-session figures on two simulated PCs (two X servers, one service):
//   motion-to-photon: an XTest click in B's viewer until the colour that
//     click makes on A is visible on B's screen;
//   steady cost: CPU of A's control process and B's viewer at 10 frames a
//     second on a changing 1920×1080 screen, and bytes a second on the wire,
//     beside x11vnc with a Tight/JPEG viewer on the same screen.
// Usage: session_bench [events=60] [seconds=20]   (run from a release build)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/two_pcs.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

double msSince(clk::time_point t) {
  return std::chrono::duration<double, std::milli>(clk::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) stime = std::atof(f.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes sent over loopback so far; the sessions here are its only steady traffic.
double loopbackBytes() {
  std::ifstream in("/proc/net/dev");
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos)
      continue;
    std::istringstream f(line.substr(colon + 1));
    double rx = 0, v = 0;
    f >> rx;
    for (int i = 0; i < 7; ++i) f >> v;  // the other receive counters
    double tx = 0;
    f >> tx;
    return tx;
  }
  return -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The process of that program whose command line holds `arg` and whose
// DISPLAY is `display`; 0 when none.
pid_t findProcess(const std::string& program, const std::string& arg, const std::string& display) {
  DIR* d = opendir("/proc");
  pid_t found = 0;
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string base = "/proc/" + std::string(e->d_name);
    std::string cmd = readAll(base + "/cmdline");
    std::string env = readAll(base + "/environ");
    if (cmd.find(program) == std::string::npos) continue;
    if (!arg.empty() && cmd.find(arg) == std::string::npos) continue;
    if (arg.empty() && cmd.find("--viewer") != std::string::npos) continue;
    if (cmd.starts_with("dbus-run-session")) continue;
    if (env.find(std::string("DISPLAY=") + display + '\0') == std::string::npos) continue;
    found = pid;
  }
  if (d) closedir(d);
  return found;
}

struct session {
  nvtest::twoPCs pcs;
  nvtest::xwindow viewer = 0;
  bool ok = false;
  session(int aw, int ah) : pcs(aw, ah) {}

  bool open() {
    if (!pcs.problem().empty()) {
      std::fprintf(stderr, "%s\n", pcs.problem().c_str());
      return false;
    }
    std::string err;
    auto c = pcs.shareA(&err);
    if (c.id.empty() || !(viewer = pcs.connectFromB(c, &err))) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return false;
    }
    return true;
  }
};

void motionToPhoton(int events) {
  session s(1280, 800);
  constexpr int kX = 4, kY = 100, kW = 140, kH = 500, kCX = kX + kW / 2, kCY = kY + kH / 2;
  const unsigned long colours[2] = {0xE0209F, 0x10C0B0};
  const nvtest::rgb rgbs[2] = {{0xE0, 0x20, 0x9F}, {0x10, 0xC0, 0xB0}};
  nvtest::TestWindow target(s.pcs.a.display(), kX, kY, kW, kH, colours[0]);
  if (!s.open() || !s.pcs.viewerShows(s.viewer, kCX, kCY, rgbs[0])) {
    std::printf("motion-to-photon: session did not start\n");
    return;
  }
  auto [bx, by] = s.pcs.onViewer(s.viewer, kCX, kCY);
  Display* bd = XOpenDisplay(s.pcs.b.display().c_str());
  XTestFakeMotionEvent(bd, -1, bx, by, 0);
  XFlush(bd);
  std::this_thread::sleep_for(500ms);

  std::mt19937 rng(1);
  std::vector<double> ms;
  int lost = 0;
  for (int i = 1; i <= events; ++i) {
    const int next = i % 2;
    target.events.clear();
    const auto t0 = clk::now();
    XTestFakeButtonEvent(bd, 1, True, 0);
    XTestFakeButtonEvent(bd, 1, False, 0);
    XFlush(bd);
    bool pressed = false;
    while (!pressed && msSince(t0) < 3000) {
      target.pump(1);
      for (auto& e : target.events) pressed = pressed || e.starts_with("press 1");
    }
    if (!pressed) {
      ++lost;
      continue;
    }
    target.setColour(colours[next]);
    bool seen = false;
    while (!(seen = nvtest::near(s.pcs.b.look().pixel(bx, by), rgbs[next], 40)) &&
           msSince(t0) < 5000) {
      std::this_thread::sleep_for(1ms);
    }
    if (seen) {
      ms.push_back(msSince(t0));
    } else {
      ++lost;
      target.setColour(colours[1 - next]);  // back in step for the next click
      ++i;
    }
    // Clicks at random phases of the 100 ms frame tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 100));
  }
  XCloseDisplay(bd);
  std::printf(
      "motion-to-photon over %zu events (%d lost): median %.1f ms, p95 %.1f ms, min %.1f, "
      "max %.1f\n",
      ms.size(), lost, percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 0),
      percentile(ms, 1));
}

// Paints a changing 1920×1080 picture on a display until stopped: bands that
// move and a block of fresh noise each time, at 20 pictures a second.
class animation {
 public:
  explicit animation(const std::string& display) {
    th_ = std::jthread([this, display](std::stop_token st) { run(st, display); });
  }

 private:
  static void run(std::stop_token st, const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    const int w = 1920, h = 1080;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(d, win);
    GC gc = XCreateGC(d, win, 0, nullptr);
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(px.data()), w, h, 32, 0);
    std::mt19937 rng(3);
    for (int f = 0; !st.stop_requested(); ++f) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          uint32_t r = static_cast<uint32_t>((x + f * 8) & 255), g = static_cast<uint32_t>(y & 255),
                   b = static_cast<uint32_t>(((x / 64 + y / 64 + f) % 8) * 32);
          px[static_cast<size_t>(y) * w + x] = (r << 16) | (g << 8) | b;
        }
      }
      const int bx = (f * 37) % (w - 320), by = (f * 23) % (h - 240);
      for (int y = by; y < by + 240; ++y)
        for (int x = bx; x < bx + 320; ++x) px[static_cast<size_t>(y) * w + x] = rng() & 0xFFFFFF;
      XPutImage(d, win, gc, img, 0, 0, 0, 0, w, h);
      XSync(d, False);
      std::this_thread::sleep_for(50ms);
    }
    img->data = nullptr;  // px owns the pixels
    XDestroyImage(img);
    XFreeGC(d, gc);
    XDestroyWindow(d, win);
    XCloseDisplay(d);
  }
  std::jthread th_;
};

struct usage {
  double sharerCPU = 0, viewerCPU = 0, wireBytes = 0;  // per second
};

// `hops`: how many times each byte crosses loopback (twice through the relay).
usage measure(pid_t sharer, pid_t viewer, int hops, int seconds) {
  const double s0 = cpuSeconds(sharer), v0 = cpuSeconds(viewer), b0 = loopbackBytes();
  const auto t0 = clk::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double dt = msSince(t0) / 1000;
  return {(cpuSeconds(sharer) - s0) / dt, (cpuSeconds(viewer) - v0) / dt,
          (loopbackBytes() - b0) / hops / dt};
}

void steadyCost(int seconds) {
  session s(1920, 1080);
  if (!s.open()) {
    std::printf("steady cost: session did not start\n");
    return;
  }
  animation anim(s.pcs.a.display());
  std::this_thread::sleep_for(3s);
  const pid_t sharer = findProcess("norvanta-remote", "", s.pcs.a.display());
  const pid_t viewer = findProcess("norvanta-remote", "--viewer", s.pcs.b.display());
  if (!sharer || !viewer) {
    std::printf("steady cost: processes not found (sharer %d, viewer %d)\n", sharer, viewer);
    return;
  }
  usage u = measure(sharer, viewer, 2, seconds);
  std::printf(
      "steady cost, Norvanta, 1920x1080 changing screen, %d s: sharing process %.1f%% "
      "CPU, viewer %.1f%% CPU, %.0f KB/s on the wire\n",
      seconds, u.sharerCPU * 100, u.viewerCPU * 100, u.wireBytes / 1024);

  // The same screen through x11vnc and a Tight viewer at JPEG quality 7 of 9
  // (the nearest to 68 of 100), on B's display.
  const int port = nvtest::freePort();
  nvtest::ProcessOptions vo;
  vo.stderrFile = (s.pcs.logs / "x11vnc.log").string();
  vo.stdoutFile = vo.stderrFile;
  nvtest::Process vnc({"x11vnc", "-display", s.pcs.a.display(), "-rfbport", std::to_string(port),
                       "-localhost", "-nopw", "-forever", "-shared", "-quiet", "-noxdamage"},
                      vo);
  std::this_thread::sleep_for(3s);
  nvtest::ProcessOptions co;
  co.env = s.pcs.b.env();
  co.stderrFile = (s.pcs.logs / "vncviewer.log").string();
  co.stdoutFile = co.stderrFile;
  nvtest::Process client({"xtightvncviewer", "-encodings", "tight", "-quality", "7",
                          "-compresslevel", "1", "-viewonly", "127.0.0.1::" + std::to_string(port)},
                         co);
  std::this_thread::sleep_for(5s);
  if (!vnc.running() || !client.running()) {
    std::printf("steady cost, x11vnc: could not be driven here (see %s)\n",
                (s.pcs.logs / "x11vnc.log").c_str());
    return;
  }
  usage v = measure(vnc.pid(), client.pid(), 1, seconds);
  std::printf(
      "steady cost, x11vnc + xtightvncviewer (tight, quality 7), same screen, %d s: "
      "server %.1f%% CPU, viewer %.1f%% CPU, %.0f KB/s on the wire\n",
      seconds, v.sharerCPU * 100, v.viewerCPU * 100, v.wireBytes / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 60;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  setenv("NV_BIN_DIR", NV_BIN_DIR_DEFAULT, 0);
  motionToPhoton(events);
  steadyCost(seconds);
  return 0;
}
