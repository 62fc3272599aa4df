/*
 * Turns one tick of window input into the JSON input messages sent to the sharing PC. The output
 * is key presses and releases, at most one pointer event and at most one wheel event. The pointer
 * and wheel builders share cursorNorm, which scales the cursor by the window size the caller
 * passes in. If that size is stale, the positions drift.
 */
#include "viewer_input.h"

#include <cmath>

#include "keys.h"
#include "wire.h"

namespace nv {

std::pair<double, double> cursorNorm(const gl::inputState& in, int w, int h) {
  const double x = std::trunc(in.cursorX);
  const double y = std::trunc(in.cursorY);
  // Example: a cursor at 639.7 in a 1280-wide window truncates to 639, so nx = 639/1280 ≈ 0.4992.
  // A cursor outside the window gives values below 0 or above 1.
  return {x / (w <= 0 ? 1 : w), y / (h <= 0 ? 1 : h)};
}

std::vector<std::string> keyMessages(const gl::inputState& in) {
  std::vector<std::string> out;
  const bool shortcutMod = in.isHeld(Key::Control) || in.isHeld(Key::Meta);
  for (Key k : in.pressedKeys()) {
    if (k == Key::Escape) continue;
    if (k == Key::O && shortcutMod) continue;
    // Keys that keyToVK has no code for are dropped without any message.
    if (auto vk = keyToVK(k)) out.push_back(wire::inputKey(*vk, true));
  }
  // Releases are not filtered for the shortcut, so the release of an O whose press was held back
  // as Ctrl+O is still forwarded.
  for (Key k : in.releasedKeys()) {
    if (k == Key::Escape) continue;
    if (auto vk = keyToVK(k)) out.push_back(wire::inputKey(*vk, false));
  }
  return out;
}

namespace {

// Down and up inside one tick, so the button is no longer held.
bool tapped(const gl::buttonState& b) { return b.pressed && b.released && !b.held; }

}  // namespace

std::vector<std::string> mouseMessages(const gl::inputState& in, int w, int h) {
  const auto& l = in.left;
  const auto& r = in.right;
  // Cursor motion with neither button involved sends nothing, so plain hovering produces no
  // traffic.
  if (!(l.held || l.pressed || l.released || r.held || r.pressed || r.released)) return {};
  auto [nx, ny] = cursorNorm(in, w, h);
  std::vector<std::string> out;
  auto send = [&](const char* kind, const char* button) {
    out.push_back(wire::inputPointer(kind, nx, ny, button));
  };
  if (l.pressed) {
    send("mousedown", "left");
    // Without this the sharing PC would keep the button down after a quick tap.
    if (tapped(l)) send("mouseup", "left");
  } else if (l.released) {
    send("mouseup", "left");
  } else if (r.pressed) {
    send("mousedown", "right");
    if (tapped(r)) send("mouseup", "right");
  } else if (r.released) {
    send("mouseup", "right");
  } else if (l.held) {
    send("move", "left");
  } else {
    send("move", "right");
  }
  return out;
}

std::vector<std::string> wheelMessages(const gl::inputState& in, int w, int h) {
  if (in.wheelX == 0 && in.wheelY == 0) return {};
  auto [nx, ny] = cursorNorm(in, w, h);
  return {wire::inputWheel(nx, ny, in.wheelX, in.wheelY)};
}

}  // namespace nv
