/*
 * Turns one viewer event into inputSink calls. applyInput reads the display size afresh on every
 * call, maps the window fractions to a clamped pixel, then picks the calls by kind, taking wheel
 * amounts from wheelAmount. Key events use only the low byte of the key code and never move the
 * pointer. A mouseup releases wherever the pointer already is.
 */
#include "input.h"

#include <cmath>
#include <limits>

namespace nv {

namespace {

int64_t cutToInt64(double v) {
  if (std::isnan(v)) return 0;
  // The literal is 2^63, and anything at or beyond it would overflow the cast, so it saturates;
  // the clamp later pulls it into the display.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t clampAxis(int64_t p, int64_t size) {
  if (p < 0) p = 0;
  if (p >= size) p = size - 1;
  return p;
}

}  // namespace

std::pair<int64_t, int64_t> screenSize(inputSink& sink) {
  return {sink.getSystemMetrics(kSmCxScreen), sink.getSystemMetrics(kSmCyScreen)};
}

std::pair<int64_t, int64_t> pointerPos(double nx, double ny, int64_t w, int64_t h) {
  return {clampAxis(cutToInt64(nx * static_cast<double>(w)), w),
          clampAxis(cutToInt64(ny * static_cast<double>(h)), h)};
}

int32_t wheelAmount(double notches) {
  const double v = 120.0 * notches;
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Symmetric saturation, so flipping the sign of the notches flips the amount.
  int32_t a = 0;
  if (std::isnan(v)) {
    a = 0;
  } else if (v >= kMax) {
    a = kMax;
  } else if (v <= -kMax) {
    a = -kMax;
  } else {
    a = static_cast<int32_t>(v);
  }
  // Cut toward zero, a small movement would vanish: 0.004 notches gives 0.48, which is cut to 0
  // and then raised to 120 (or to -120 for -0.004), so every nonzero wheel event still scrolls.
  if (a == 0) a = notches > 0 ? kWheelDelta : -kWheelDelta;
  return a;
}

void applyInput(inputSink& sink, const std::string& kind, const std::string& button,
                int64_t keyCode, bool down, double nx, double ny, double wheelX, double wheelY) {
  const auto [w, h] = screenSize(sink);
  const auto [px, py] = pointerPos(nx, ny, w, h);
  const bool right = button == "right";
  const uint32_t downFlag = right ? kMouseRightDown : kMouseLeftDown;
  const uint32_t upFlag = right ? kMouseRightUp : kMouseLeftUp;
  auto moveTo = [&] { sink.setCursorPos(static_cast<int>(px), static_cast<int>(py)); };

  if (kind == "key") {
    sink.keybdEvent(static_cast<uint8_t>(keyCode & 0xFF), 0, down ? 0 : kKeyEventKeyUp, 0);
  } else if (kind == "move") {
    moveTo();
  } else if (kind == "mousedown") {
    moveTo();
    sink.mouseEvent(downFlag, 0, 0, 0, 0);
  } else if (kind == "mouseup") {
    sink.mouseEvent(upFlag, 0, 0, 0, 0);
  } else if (kind == "click") {
    moveTo();
    sink.mouseEvent(downFlag, 0, 0, 0, 0);
    sink.mouseEvent(upFlag, 0, 0, 0, 0);
  } else if (kind == "wheel") {
    moveTo();
    if (wheelY != 0) {
      // The signed amount travels as its unsigned bit pattern, so -120 becomes 0xFFFFFF88.
      sink.mouseEvent(kMouseWheel, 0, 0, static_cast<uint32_t>(wheelAmount(wheelY)), 0);
    }
    if (wheelX != 0) {
      sink.mouseEvent(kMouseHWheel, 0, 0, static_cast<uint32_t>(wheelAmount(-wheelX)), 0);
    }
  }
}

}  // namespace nv
