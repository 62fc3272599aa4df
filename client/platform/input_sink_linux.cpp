#include "platform/input_sink_linux.h"

// Before the X headers, whose Status macro would clash with ours.
#include "platform/x11_display_linux.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>

namespace nv {

unsigned long vkToKeysym(uint8_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);  // F1..F24
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0C:
      return XK_Clear;
    case 0x0D:
      return XK_Return;
    case 0x10:
      return XK_Shift_L;
    case 0x11:
      return XK_Control_L;
    case 0x12:
      return XK_Alt_L;
    case 0x13:
      return XK_Pause;
    case 0x14:
      return XK_Caps_Lock;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2C:
      return XK_Print;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x2F:
      return XK_Help;
    case 0x5B:
      return XK_Super_L;
    case 0x5C:
      return XK_Super_R;
    case 0x5D:
      return XK_Menu;
    case 0x6A:
      return XK_KP_Multiply;
    case 0x6B:
      return XK_KP_Add;
    case 0x6C:
      return XK_KP_Separator;
    case 0x6D:
      return XK_KP_Subtract;
    case 0x6E:
      return XK_KP_Decimal;
    case 0x6F:
      return XK_KP_Divide;
    case 0x90:
      return XK_Num_Lock;
    case 0x91:
      return XK_Scroll_Lock;
    case 0xA0:
      return XK_Shift_L;
    case 0xA1:
      return XK_Shift_R;
    case 0xA2:
      return XK_Control_L;
    case 0xA3:
      return XK_Control_R;
    case 0xA4:
      return XK_Alt_L;
    case 0xA5:
      return XK_Alt_R;
    case 0xBA:
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    case 0xE2:
      return XK_less;
    default:
      return 0;
  }
}

int wheelClicks(int32_t amount) {
  const int64_t n = std::llabs(int64_t{amount}) / kWheelDelta;
  if (n < 1) return 1;
  return n > kMaxWheelClicks ? kMaxWheelClicks : static_cast<int>(n);
}

namespace {

struct box {
  int left = 0, top = 0, right = 0, bottom = 0;
};

class x11Input final : public inputSink {
 public:
  explicit x11Input(const char* name) : name_(name ? name : "") {}

  int getSystemMetrics(int index) override {
    const box r = primary();
    if (index == kSmCxScreen) return r.right - r.left;
    if (index == kSmCyScreen) return r.bottom - r.top;
    return 0;
  }

  void setCursorPos(int x, int y) override {
    if (!ensureOpen()) return;
    const box r = primary();
    Display* d = dpy_->get();
    XTestFakeMotionEvent(d, DefaultScreen(d), r.left + x, r.top + y, CurrentTime);
    XFlush(d);
  }

  void keybdEvent(uint8_t vk, uint8_t, uint32_t flags, uintptr_t) override {
    if (!ensureOpen()) return;
    Display* d = dpy_->get();
    const unsigned long sym = vkToKeysym(vk);
    if (sym == 0) return;
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) return;
    XTestFakeKeyEvent(d, code, (flags & kKeyEventKeyUp) ? False : True, CurrentTime);
    XFlush(d);
  }

  void mouseEvent(uint32_t flags, int32_t, int32_t, uint32_t data, uintptr_t) override {
    if (!ensureOpen()) return;
    if (flags & kMouseLeftDown) button(1, true);
    if (flags & kMouseLeftUp) button(1, false);
    if (flags & kMouseRightDown) button(3, true);
    if (flags & kMouseRightUp) button(3, false);
    const auto amount = static_cast<int32_t>(data);
    if ((flags & (kMouseWheel | kMouseHWheel)) == 0 || amount == 0) return;
    // Windows: a positive vertical amount turns away from the user (up), a
    // positive horizontal one tilts right.
    unsigned b = 0;
    if (flags & kMouseWheel) {
      b = amount > 0 ? 4 : 5;
    } else {
      b = amount > 0 ? 7 : 6;
    }
    for (int i = wheelClicks(amount); i > 0; --i) {
      button(b, true);
      button(b, false);
    }
  }

 private:
  bool ensureOpen() {
    if (dpy_) return true;
    auto d = x11Display::open(name_.c_str());
    if (!d) return false;
    dpy_ = std::move(d.value());
    int ev = 0, er = 0, major = 0, minor = 0;
    Display* x = dpy_->get();
    randr_ = XRRQueryExtension(x, &ev, &er) && XRRQueryVersion(x, &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 5));
    return true;
  }

  void button(unsigned b, bool press) {
    Display* d = dpy_->get();
    XTestFakeButtonEvent(d, b, press ? True : False, CurrentTime);
    XFlush(d);
  }

  // The primary monitor: XRandR's primary, else its first, else the screen.
  box primary() {
    if (!ensureOpen()) return {};
    Display* d = dpy_->get();
    if (randr_) {
      int n = 0;
      XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
      box r{};
      bool found = false;
      for (int i = 0; i < n; ++i) {
        if (i == 0 || m[i].primary) {
          r = {m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height};
          found = true;
          if (m[i].primary) break;
        }
      }
      if (m) XRRFreeMonitors(m);
      if (found) return r;
    }
    const int s = DefaultScreen(d);
    return {0, 0, DisplayWidth(d, s), DisplayHeight(d, s)};
  }

  std::string name_;
  std::unique_ptr<x11Display> dpy_;
  bool randr_ = false;
};

}  // namespace

std::unique_ptr<inputSink> newX11InputSink(const char* displayName) {
  return std::make_unique<x11Input>(displayName);
}

}  // namespace nv
