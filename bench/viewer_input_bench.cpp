// Input path: time from an input event entering the X server (XTest) to
// its "input" message being written on the viewer's connection, through
// the real game loop and SDL window on a private Xvfb.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "game_loop.h"
#include "support/xvfb.h"
#include "viewer_game.h"
#include "wire.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

using clk = std::chrono::steady_clock;

// Acts as the viewer's connection without a peer: every text message the game writes is kept with
// the time it was written, binary writes are dropped, and nothing is ever received.
class stampConn : public nv::viewerConn {
 public:
  // Blocks until close() and then fails with "closed", so the game's receive side gets no messages
  // and sees the end only when the injector closes the connection.
  nv::Result<nv::wsMessage> read() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return nv::makeError("closed");
  }
  nv::Result<void> writeText(std::string_view t) override {
    std::lock_guard lk(mu_);
    // The stamp is taken at write time under the lock, and the notify wakes any waitFor that is
    // checking for this message.
    sent_.push_back({clk::now(), std::string(t)});
    cv_.notify_all();
    return {};
  }
  nv::Result<void> writeBinary(std::string_view) override { return {}; }
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // When the first message equal to `text` written at or after t0 left.
  std::optional<clk::time_point> waitFor(const std::string& text, clk::time_point t0) {
    std::unique_lock lk(mu_);
    std::optional<clk::time_point> at;
    // The predicate is checked again after each write; after 2 s with no match it gives up and
    // `at` stays empty, so a lost event drops that sample instead of stalling the run.
    cv_.wait_for(lk, std::chrono::seconds(2), [&] {
      for (const auto& s : sent_) {
        if (s.first >= t0 && s.second == text) {
          at = s.first;
          return true;
        }
      }
      return false;
    });
    // Cleared whether or not a match was found, so the next sample scans only what is written
    // after this point; the `t0` check also excludes older messages.
    sent_.clear();
    return at;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<clk::time_point, std::string>> sent_;
  bool closed_ = false;
};

// Polls up to 200 times, 50 ms apart (about 10 s), for a viewable direct child of the root whose
// class hint equals `cls`; returns 0 if none appears.
Window findWindow(Display* d, const char* cls) {
  for (int tries = 0; tries < 200; ++tries) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        XClassHint h{};
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable &&
            XGetClassHint(d, kids[i], &h)) {
          if (h.res_class && std::string(h.res_class) == cls) found = kids[i];
          XFree(h.res_name);
          XFree(h.res_class);
        }
      }
      if (kids) XFree(kids);
    }
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  nvtest::Xvfb x(1400, 900);
  if (x.display().empty()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  // Set before the game creates its window so SDL opens it on the private Xvfb with the software
  // renderer.
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);

  auto owned = std::make_unique<stampConn>();
  // `owned` is moved into the game below; the injector thread keeps using this raw pointer to wait
  // for messages and to close the connection.
  stampConn* conn = owned.get();
  nv::viewerHooks hooks;
  // Any yes/no question is answered no, so no dialog waits on input.
  hooks.askYesNo = [](const std::string&, unsigned, unsigned) { return false; };
  nv::viewerGame game(std::move(owned), nv::config{}, "s", "i", hooks);
  game.startReceive();

  std::vector<double> keyLat, buttonLat;
  // Drives input on its own X connection while runGame keeps this thread busy with the window and
  // tick loop.
  std::jthread injector([&] {
    Display* d = XOpenDisplay(x.display().c_str());
    Window w = findWindow(d, "viewer_input_bench");
    if (!w) {
      std::fprintf(stderr, "window not found\n");
      conn->close();
      return;
    }
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    // Centres the pointer on the window, which is why button messages are expected at 0.5, 0.5.
    XTestFakeMotionEvent(d, DefaultScreen(d), a.x + a.width / 2, a.y + a.height / 2, 0);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const KeyCode kc = XKeysymToKeycode(d, XK_a);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gap(3, 37);
    auto one = [&](bool key, bool down, std::vector<double>& out) {
      // A random 3 to 37 ms pause lands events at different points of the tick.
      std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
      std::string want =
          key ? nv::wire::inputKey(65, down)
              : nv::wire::inputPointer(down ? "mousedown" : "mouseup", 0.5, 0.5, "left");
      // Taken before the event is injected, so each figure covers the X server, SDL delivery and
      // the game tick up to the write.
      auto t0 = clk::now();
      if (key) {
        XTestFakeKeyEvent(d, kc, down, 0);
      } else {
        XTestFakeButtonEvent(d, 1, down, 0);
      }
      XFlush(d);
      if (auto t1 = conn->waitFor(want, t0)) {
        out.push_back(std::chrono::duration<double, std::milli>(*t1 - t0).count());
      }
    };
    // With the default 300 this gives 150 presses and 150 releases, up to 300 key samples; the
    // button loop below adds up to 300 more.
    for (int i = 0; i < samples / 2; ++i) {
      one(true, true, keyLat);
      one(true, false, keyLat);
    }
    for (int i = 0; i < samples / 2; ++i) {
      one(false, true, buttonLat);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no quick taps here
      one(false, false, buttonLat);
    }
    XCloseDisplay(d);
    conn->close();  // the receive task sees the end; the next tick ends the loop
  });

  nv::gl::windowOptions opt;
  opt.title = "viewer input bench";
  auto st = nv::gl::runGame(game, opt);
  injector.join();
  game.finish();
  if (!st) {
    std::fprintf(stderr, "runGame: %s\n", st.error().text.c_str());
    return 1;
  }
  auto report = [](const char* what, std::vector<double> v) {
    if (v.empty()) {
      std::printf("%s: no samples\n", what);
      return;
    }
    std::sort(v.begin(), v.end());
    // Indexes the sorted samples directly: with n=300, the median is v[150] and p95 is v[285].
    std::printf("%-28s n=%zu  median %.2f ms  p95 %.2f ms  max %.2f ms\n", what, v.size(),
                v[v.size() / 2], v[v.size() * 95 / 100], v.back());
  };
  std::printf("input event -> message written (tick = %.2f ms), goal p95 < 17 ms\n",
              1000.0 / nv::gl::kTicksPerSecond);
  report("keys", keyLat);
  report("mouse buttons", buttonLat);
  std::vector<double> all = keyLat;
  all.insert(all.end(), buttonLat.begin(), buttonLat.end());
  report("all", all);
  return 0;
}
