#include "input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/input_sink_linux.h"

namespace {

// Records the calls in their Win32 form, one text per call.
class recordingSink : public nv::inputSink {
 public:
  int w = 1920, h = 1080;
  std::vector<std::string> calls;

  int getSystemMetrics(int index) override {
    calls.push_back("GetSystemMetrics(" + std::to_string(index) + ")");
    return index == 0 ? w : index == 1 ? h : 0;
  }
  void setCursorPos(int x, int y) override {
    calls.push_back("SetCursorPos(" + std::to_string(x) + "," + std::to_string(y) + ")");
  }
  void keybdEvent(uint8_t vk, uint8_t scan, uint32_t flags, uintptr_t extra) override {
    char b[80];
    std::snprintf(b, sizeof b, "keybd_event(0x%02X,%u,0x%X,%lu)", vk, scan, flags,
                  static_cast<unsigned long>(extra));
    calls.push_back(b);
  }
  void mouseEvent(uint32_t flags, int32_t dx, int32_t dy, uint32_t data, uintptr_t extra) override {
    char b[80];
    std::snprintf(b, sizeof b, "mouse_event(0x%X,%d,%d,0x%X,%lu)", flags, dx, dy, data,
                  static_cast<unsigned long>(extra));
    calls.push_back(b);
  }
  // The calls after the two screen-size reads that every event starts with.
  std::vector<std::string> actions() const {
    EXPECT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "GetSystemMetrics(0)");
    EXPECT_EQ(calls[1], "GetSystemMetrics(1)");
    return std::vector<std::string>(calls.begin() + 2, calls.end());
  }
};

using calls = std::vector<std::string>;

calls run(const std::string& kind, const std::string& button, int64_t key, bool down, double nx,
          double ny, double wx = 0, double wy = 0) {
  recordingSink s;
  nv::applyInput(s, kind, button, key, down, nx, ny, wx, wy);
  return s.actions();
}

TEST(ApplyInput, PointerPlacementOn1920x1080) {
  struct row {
    double nx, ny;
    const char* want;
  } rows[] = {
      {0.5, 0.5, "SetCursorPos(960,540)"},           {0, 0, "SetCursorPos(0,0)"},
      {1.0, 1.0, "SetCursorPos(1919,1079)"},         {-0.2, 0.5, "SetCursorPos(0,540)"},
      {0.99999, 0.99999, "SetCursorPos(1919,1079)"}, {1.3, -5, "SetCursorPos(1919,0)"},
      {1e300, -1e300, "SetCursorPos(1919,0)"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(run("move", "", 0, false, r.nx, r.ny), calls{r.want}) << r.nx << "," << r.ny;
  }
}

TEST(ApplyInput, ScreenSizeIsReadForEveryEvent) {
  recordingSink s;
  nv::applyInput(s, "move", "", 0, false, 0.5, 0.5, 0, 0);
  s.w = 1280, s.h = 800;
  s.calls.clear();
  nv::applyInput(s, "move", "", 0, false, 0.5, 0.5, 0, 0);
  EXPECT_EQ(s.actions(), calls{"SetCursorPos(640,400)"});
}

TEST(ApplyInput, VerticalWheelAmounts) {
  struct row {
    double wy;
    const char* want;  // empty: no vertical event
  } rows[] = {
      {1, "mouse_event(0x800,0,0,0x78,0)"},
      {-1, "mouse_event(0x800,0,0,0xFFFFFF88,0)"},
      {0.5, "mouse_event(0x800,0,0,0x3C,0)"},
      {2.5, "mouse_event(0x800,0,0,0x12C,0)"},
      {0.004, "mouse_event(0x800,0,0,0x78,0)"},
      {-0.004, "mouse_event(0x800,0,0,0xFFFFFF88,0)"},
      {0, ""},
  };
  for (const auto& r : rows) {
    calls want{"SetCursorPos(960,540)"};
    if (*r.want) want.push_back(r.want);
    EXPECT_EQ(run("wheel", "", 0, false, 0.5, 0.5, 0, r.wy), want) << r.wy;
  }
}

TEST(ApplyInput, WheelAmountSaturates) {
  EXPECT_EQ(nv::wheelAmount(1e12), 2147483647);
  EXPECT_EQ(nv::wheelAmount(-1e12), -2147483647);
  EXPECT_EQ(nv::wheelAmount(-2.5), -300);
}

// Vertical first, then horizontal. A positive wheel_x is a movement to the
// left (the viewer's sign), so it goes out as a negative HWHEEL amount.
TEST(ApplyInput, HorizontalAfterVerticalAndFlipped) {
  EXPECT_EQ(run("wheel", "", 0, false, 0, 0, -1, 1),
            (calls{"SetCursorPos(0,0)", "mouse_event(0x800,0,0,0x78,0)",
                   "mouse_event(0x1000,0,0,0x78,0)"}));
  EXPECT_EQ(run("wheel", "", 0, false, 0, 0, 1, 0),
            (calls{"SetCursorPos(0,0)", "mouse_event(0x1000,0,0,0xFFFFFF88,0)"}));
  EXPECT_EQ(run("wheel", "", 0, false, 0, 0, 0.004, 0),
            (calls{"SetCursorPos(0,0)", "mouse_event(0x1000,0,0,0xFFFFFF88,0)"}));
  EXPECT_EQ(run("wheel", "", 0, false, 0.25, 0.75, 0, 0), (calls{"SetCursorPos(480,810)"}));
}

TEST(ApplyInput, ButtonsAndKinds) {
  EXPECT_EQ(run("mousedown", "left", 0, false, 0.5, 0.5),
            (calls{"SetCursorPos(960,540)", "mouse_event(0x2,0,0,0x0,0)"}));
  EXPECT_EQ(run("mousedown", "right", 0, false, 0.5, 0.5),
            (calls{"SetCursorPos(960,540)", "mouse_event(0x8,0,0,0x0,0)"}));
  for (const char* b : {"Right", "RIGHT", "", "middle"}) {
    EXPECT_EQ(run("mousedown", b, 0, false, 0, 0),
              (calls{"SetCursorPos(0,0)", "mouse_event(0x2,0,0,0x0,0)"}))
        << b;
  }
  // A release happens wherever the pointer is: no move.
  EXPECT_EQ(run("mouseup", "right", 0, false, 0.5, 0.5), calls{"mouse_event(0x10,0,0,0x0,0)"});
  EXPECT_EQ(run("mouseup", "", 0, false, 0.5, 0.5), calls{"mouse_event(0x4,0,0,0x0,0)"});
  EXPECT_EQ(run("click", "right", 0, false, 0.1, 0.2),
            (calls{"SetCursorPos(192,216)", "mouse_event(0x8,0,0,0x0,0)",
                   "mouse_event(0x10,0,0,0x0,0)"}));
  for (const char* k : {"", "Move", "keyup", "scroll", "meta"}) {
    EXPECT_EQ(run(k, "left", 65, true, 0.5, 0.5), calls{}) << k;
  }
}

TEST(ApplyInput, Keys) {
  EXPECT_EQ(run("key", "", 65, true, 0, 0), calls{"keybd_event(0x41,0,0x0,0)"});
  EXPECT_EQ(run("key", "", 65, false, 0, 0), calls{"keybd_event(0x41,0,0x2,0)"});
  EXPECT_EQ(run("key", "", 321, true, 0, 0), calls{"keybd_event(0x41,0,0x0,0)"});
  EXPECT_EQ(run("key", "", -1, true, 0, 0), calls{"keybd_event(0xFF,0,0x0,0)"});
}

TEST(X11Mapping, WheelClicks) {
  EXPECT_EQ(nv::wheelClicks(120), 1);
  EXPECT_EQ(nv::wheelClicks(60), 1);
  EXPECT_EQ(nv::wheelClicks(-60), 1);
  EXPECT_EQ(nv::wheelClicks(300), 2);
  EXPECT_EQ(nv::wheelClicks(-360), 3);
  EXPECT_EQ(nv::wheelClicks(2147483647), nv::kMaxWheelClicks);
  EXPECT_EQ(nv::wheelClicks(-2147483647), nv::kMaxWheelClicks);
}

TEST(X11Mapping, VirtualKeysToUnshiftedKeysyms) {
  EXPECT_EQ(nv::vkToKeysym(0x41), 0x61u);   // a
  EXPECT_EQ(nv::vkToKeysym(0x5A), 0x7Au);   // z
  EXPECT_EQ(nv::vkToKeysym(0x37), 0x37u);   // 7
  EXPECT_EQ(nv::vkToKeysym(186), 0x3Bu);    // semicolon
  EXPECT_EQ(nv::vkToKeysym(222), 0x27u);    // apostrophe
  EXPECT_EQ(nv::vkToKeysym(192), 0x60u);    // grave
  EXPECT_EQ(nv::vkToKeysym(13), 0xFF0Du);   // Return
  EXPECT_EQ(nv::vkToKeysym(112), 0xFFBEu);  // F1
  EXPECT_EQ(nv::vkToKeysym(91), 0xFFEBu);   // Super_L
  EXPECT_EQ(nv::vkToKeysym(0x07), 0u);
  EXPECT_EQ(nv::vkToKeysym(0xFF), 0u);
}

}  // namespace
