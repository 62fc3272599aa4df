// Input injection: one keyboard, mouse or wheel event from the viewer, carried
// out as the Win32-shaped calls below. The mapping lives here; an inputSink
// performs the calls on a real desktop (or records them in tests).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace nv {

inline constexpr int kSmCxScreen = 0;
inline constexpr int kSmCyScreen = 1;
inline constexpr uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseHWheel = 0x1000;
inline constexpr int32_t kWheelDelta = 120;

class inputSink {
 public:
  virtual ~inputSink() = default;
  // Width (kSmCxScreen) or height (kSmCyScreen) of the primary display.
  virtual int getSystemMetrics(int index) = 0;
  // Pointer to (x, y), with (0, 0) at the primary display's top-left corner.
  virtual void setCursorPos(int x, int y) = 0;
  virtual void keybdEvent(uint8_t vk, uint8_t scan, uint32_t flags, uintptr_t extra) = 0;
  // data: the wheel amount as its 32-bit two's-complement form.
  virtual void mouseEvent(uint32_t flags, int32_t dx, int32_t dy, uint32_t data,
                          uintptr_t extra) = 0;
};

// W and H of the primary display, read afresh.
std::pair<int64_t, int64_t> screenSize(inputSink& sink);

// Fractions of the viewer window to a pixel of a W × H display: cut toward
// zero, then clamped to 0..W-1 and 0..H-1.
std::pair<int64_t, int64_t> pointerPos(double nx, double ny, int64_t w, int64_t h);

// Notches to a wheel amount: 120 per notch cut toward zero, raised to a full
// step when it would be 0, saturated to 32 bits.
int32_t wheelAmount(double notches);

// A positive wheel_x from the viewer means a movement to the left, and is
// carried out as one: the horizontal amount is the negated wheelAmount.
void applyInput(inputSink& sink, const std::string& kind, const std::string& button,
                int64_t keyCode, bool down, double nx, double ny, double wheelX, double wheelY);

}  // namespace nv
