/*
 * Gathers window input events between ticks into one inputState. takeTick hands out a copy, then
 * clears the one-tick flags (presses, releases, wheel, close) while held keys, held buttons and
 * the cursor carry over.
 */
#include "game_loop.h"

namespace nv::gl {

namespace {

// Bits from kPhysicalKeyCount upward are never listed.
std::vector<Key> listed(const std::bitset<kKeyCount>& bits) {
  std::vector<Key> keys;
  for (size_t i = 0; i < kPhysicalKeyCount; ++i) {
    if (bits.test(i)) keys.push_back(keyAt(i));
  }
  return keys;
}

// A generic modifier is held while either side is; with both Shift keys down, releasing the left
// one keeps Shift set.
void setGeneric(std::bitset<kKeyCount>& held) {
  auto either = [&](Key l, Key r) { return held.test(keyIndex(l)) || held.test(keyIndex(r)); };
  held.set(keyIndex(Key::Alt), either(Key::AltLeft, Key::AltRight));
  held.set(keyIndex(Key::Control), either(Key::ControlLeft, Key::ControlRight));
  held.set(keyIndex(Key::Shift), either(Key::ShiftLeft, Key::ShiftRight));
  held.set(keyIndex(Key::Meta), either(Key::MetaLeft, Key::MetaRight));
}

// Buttons other than left and right get nullptr, so their events are dropped.
buttonState* pick(inputState& s, mouseButton b) {
  switch (b) {
    case mouseButton::left:
      return &s.left;
    case mouseButton::right:
      return &s.right;
    default:
      return nullptr;
  }
}

}  // namespace

std::vector<Key> inputState::pressedKeys() const { return listed(pressed); }
std::vector<Key> inputState::releasedKeys() const { return listed(released); }

void inputTracker::keyDown(Key k) {
  // Generic modifiers are never taken from events; they follow only from their two sides.
  if (isGenericModifier(k)) return;
  cur_.pressed.set(keyIndex(k));
  cur_.held.set(keyIndex(k));
  setGeneric(cur_.held);
}

void inputTracker::keyUp(Key k) {
  if (isGenericModifier(k)) return;
  // A quick tap within one tick leaves both pressed and released set, and held cleared.
  cur_.released.set(keyIndex(k));
  cur_.held.reset(keyIndex(k));
  setGeneric(cur_.held);
}

void inputTracker::buttonDown(mouseButton b) {
  if (buttonState* s = pick(cur_, b)) {
    s->pressed = true;
    s->held = true;
  }
}

void inputTracker::buttonUp(mouseButton b) {
  if (buttonState* s = pick(cur_, b)) {
    s->released = true;
    s->held = false;
  }
}

void inputTracker::cursor(double x, double y) {
  cur_.cursorX = x;
  cur_.cursorY = y;
}

// Wheel steps add up until the next tick; two events of dy 1 give wheelY 2.
void inputTracker::wheel(double dx, double dy) {
  cur_.wheelX += dx;
  cur_.wheelY += dy;
}

void inputTracker::closeRequested() { cur_.closing = true; }

inputState inputTracker::takeTick() {
  inputState tick = cur_;
  cur_.pressed.reset();
  cur_.released.reset();
  cur_.left.pressed = cur_.left.released = false;
  cur_.right.pressed = cur_.right.released = false;
  cur_.wheelX = cur_.wheelY = 0;
  cur_.closing = false;
  return tick;
}

}  // namespace nv::gl
