// Input through XTest on a real X server: the pointer lands where the mapping
// says, and keys, buttons and wheel reach a window of the test.
#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "input.h"
#include "platform/input_sink_linux.h"
#include "support/xvfb.h"

// Last: the X headers define macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

class InputX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.display().empty());
    d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    XSetWindowAttributes a{};
    a.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 800, 600, 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWEventMask, &a);
    XMapWindow(d, win);
    XEvent e;
    do XNextEvent(d, &e);
    while (e.type != MapNotify);
    XSetInputFocus(d, win, RevertToParent, CurrentTime);
    XSync(d, False);
    sink = nv::newX11InputSink(x.display().c_str());
  }
  void TearDown() override {
    sink.reset();
    if (d) XCloseDisplay(d);
  }

  void apply(const std::string& kind, const std::string& button, int64_t key, bool down, double nx,
             double ny, double wx = 0, double wy = 0) {
    nv::applyInput(*sink, kind, button, key, down, nx, ny, wx, wy);
  }

  std::pair<int, int> pointer() {
    Window r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned m;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &m);
    return {rx, ry};
  }

  // Events that reached the window within the time, as short texts.
  std::vector<std::string> events(int ms = 300) {
    std::vector<std::string> out;
    XSync(d, False);
    for (;;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == KeyPress || e.type == KeyRelease) {
          const KeySym s = XLookupKeysym(&e.xkey, 0);
          out.push_back(std::string(e.type == KeyPress ? "key+" : "key-") + XKeysymToString(s));
        } else if (e.type == ButtonPress || e.type == ButtonRelease) {
          out.push_back(std::string(e.type == ButtonPress ? "btn+" : "btn-") +
                        std::to_string(e.xbutton.button) + "@" + std::to_string(e.xbutton.x_root) +
                        "," + std::to_string(e.xbutton.y_root));
        }
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
    }
    return out;
  }

  nvtest::Xvfb x{800, 600};
  Display* d = nullptr;
  Window win = 0;
  std::unique_ptr<nv::inputSink> sink;
};

using texts = std::vector<std::string>;

TEST_F(InputX11, ScreenSizeAndPointerPlacement) {
  EXPECT_EQ(nv::screenSize(*sink), (std::pair<int64_t, int64_t>{800, 600}));
  struct row {
    double nx, ny;
    int x, y;
  } rows[] = {{0.5, 0.5, 400, 300}, {0, 0, 0, 0},      {1, 1, 799, 599},
              {-0.2, 0.5, 0, 300},  {1.3, -5, 799, 0}, {0.25, 0.75, 200, 450}};
  for (const auto& r : rows) {
    apply("move", "", 0, false, r.nx, r.ny);
    EXPECT_EQ(pointer(), (std::pair<int, int>{r.x, r.y})) << r.nx << "," << r.ny;
  }
}

TEST_F(InputX11, ButtonsLandAtThePointer) {
  events(50);
  apply("mousedown", "left", 0, false, 0.5, 0.5);
  apply("mouseup", "left", 0, false, 0.1, 0.1);  // released where the pointer is
  apply("click", "right", 0, false, 0.25, 0.25);
  apply("mousedown", "RIGHT", 0, false, 0.75, 0.75);  // anything but "right" is left
  apply("mouseup", "RIGHT", 0, false, 0.75, 0.75);
  EXPECT_EQ(events(), (texts{"btn+1@400,300", "btn-1@400,300", "btn+3@200,150", "btn-3@200,150",
                             "btn+1@600,450", "btn-1@600,450"}));
}

TEST_F(InputX11, KeysByVirtualKeyCode) {
  events(50);
  apply("key", "", 65, true, 0, 0);
  apply("key", "", 65, false, 0, 0);
  apply("key", "", 0x141, true, 0, 0);  // only the low 8 bits count
  apply("key", "", 0x141, false, 0, 0);
  apply("key", "", 186, true, 0, 0);  // VK_OEM_1: the unshifted key is ';'
  apply("key", "", 186, false, 0, 0);
  apply("key", "", 16, true, 0, 0);  // VK_SHIFT
  apply("key", "", 16, false, 0, 0);
  apply("key", "", 13, true, 0, 0);  // VK_RETURN; no `down`: released
  apply("key", "", 13, false, 0, 0);
  EXPECT_EQ(events(), (texts{"key+a", "key-a", "key+a", "key-a", "key+semicolon", "key-semicolon",
                             "key+Shift_L", "key-Shift_L", "key+Return", "key-Return"}));
}

// Vertical first (4 up, 5 down), then horizontal: a positive wheel_x is a
// movement to the left (6), a negative one to the right (7).
TEST_F(InputX11, WheelClicks) {
  events(50);
  apply("wheel", "", 0, false, 0.5, 0.5, 0, 1);
  apply("wheel", "", 0, false, 0.5, 0.5, 0, -2.5);
  apply("wheel", "", 0, false, 0.5, 0.5, 0, 0.004);
  apply("wheel", "", 0, false, 0.25, 0.5, -1, 1);
  apply("wheel", "", 0, false, 0.25, 0.5, 1, 0);
  EXPECT_EQ(events(), (texts{"btn+4@400,300", "btn-4@400,300",  // 1 notch up
                             "btn+5@400,300", "btn-5@400,300",  // -2.5: 300 units, 2 clicks
                             "btn+5@400,300", "btn-5@400,300", "btn+4@400,300",
                             "btn-4@400,300",                      // a sliver is a full click
                             "btn+4@200,300", "btn-4@200,300",     // vertical first,
                             "btn+7@200,300", "btn-7@200,300",     // then right for wheel_x -1
                             "btn+6@200,300", "btn-6@200,300"}));  // left for wheel_x 1
}

}  // namespace
