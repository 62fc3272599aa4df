/*
 * Maps each Key to its list name and to its Windows virtual-key code. Both depend on the
 * enumerator order. kNames is indexed by keyIndex. The letter, digit, keypad-digit and F1 to F12
 * runs are converted by their offset from the first key of each run. Any new or moved enumerator
 * must therefore keep these tables and runs aligned.
 */
#include "keys.h"

#include <array>

namespace nv {

namespace {

// Entry i must spell enumerator i. The array size is fixed at kKeyCount, so an extra name fails to
// compile, while a missing one leaves an empty name at the end.
constexpr std::array<std::string_view, kKeyCount> kNames = {
    "A",
    "B",
    "C",
    "D",
    "E",
    "F",
    "G",
    "H",
    "I",
    "J",
    "K",
    "L",
    "M",
    "N",
    "O",
    "P",
    "Q",
    "R",
    "S",
    "T",
    "U",
    "V",
    "W",
    "X",
    "Y",
    "Z",
    "AltLeft",
    "AltRight",
    "ArrowDown",
    "ArrowLeft",
    "ArrowRight",
    "ArrowUp",
    "Backquote",
    "Backslash",
    "Backspace",
    "BracketLeft",
    "BracketRight",
    "CapsLock",
    "Comma",
    "ContextMenu",
    "ControlLeft",
    "ControlRight",
    "Delete",
    "Digit0",
    "Digit1",
    "Digit2",
    "Digit3",
    "Digit4",
    "Digit5",
    "Digit6",
    "Digit7",
    "Digit8",
    "Digit9",
    "End",
    "Enter",
    "Equal",
    "Escape",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F20",
    "F21",
    "F22",
    "F23",
    "F24",
    "Home",
    "Insert",
    "IntlBackslash",
    "MetaLeft",
    "MetaRight",
    "Minus",
    "NumLock",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "NumpadAdd",
    "NumpadDecimal",
    "NumpadDivide",
    "NumpadEnter",
    "NumpadEqual",
    "NumpadMultiply",
    "NumpadSubtract",
    "PageDown",
    "PageUp",
    "Pause",
    "Period",
    "PrintScreen",
    "Quote",
    "ScrollLock",
    "Semicolon",
    "ShiftLeft",
    "ShiftRight",
    "Slash",
    "Space",
    "Tab",
    "Alt",
    "Control",
    "Shift",
    "Meta",
};

// Inclusive at both ends; it compares positions in the key order.
bool inRange(Key k, Key first, Key last) {
  return keyIndex(k) >= keyIndex(first) && keyIndex(k) <= keyIndex(last);
}

int offset(Key k, Key first) { return static_cast<int>(keyIndex(k) - keyIndex(first)); }

}  // namespace

std::string_view keyName(Key k) {
  size_t i = keyIndex(k);
  // An index past the table, such as one made by keyAt(200), gives "?".
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

std::optional<int> keyToVK(Key k) {
  // Letters and top-row digits use their ASCII codes: Key::C is offset 2 from A, which gives 67.
  if (inRange(k, Key::A, Key::Z)) return 65 + offset(k, Key::A);
  if (inRange(k, Key::Digit0, Key::Digit9)) return 48 + offset(k, Key::Digit0);
  // The keypad digits travel as the top-row digits, not as VK_NUMPAD codes.
  if (inRange(k, Key::Numpad0, Key::Numpad9)) return 48 + offset(k, Key::Numpad0);
  // F1 is 112, so F5 gives 116; F13 to F24 fall through to the switch and get nullopt.
  if (inRange(k, Key::F1, Key::F12)) return 112 + offset(k, Key::F1);
  // Both sides of a modifier and its generic form share one code, so left and right are not told
  // apart on the wire.
  switch (k) {
    case Key::AltLeft:
    case Key::AltRight:
    case Key::Alt:
      return 18;
    case Key::ControlLeft:
    case Key::ControlRight:
    case Key::Control:
      return 17;
    case Key::ShiftLeft:
    case Key::ShiftRight:
    case Key::Shift:
      return 16;
    case Key::MetaLeft:
    case Key::MetaRight:
    case Key::Meta:
      return 91;
    case Key::ArrowLeft:
      return 37;
    case Key::ArrowUp:
      return 38;
    case Key::ArrowRight:
      return 39;
    case Key::ArrowDown:
      return 40;
    case Key::Backspace:
      return 8;
    case Key::Tab:
      return 9;
    case Key::Enter:
    case Key::NumpadEnter:
      return 13;
    case Key::CapsLock:
      return 20;
    case Key::Escape:
      return 27;
    case Key::Space:
      return 32;
    case Key::PageUp:
      return 33;
    case Key::PageDown:
      return 34;
    case Key::End:
      return 35;
    case Key::Home:
      return 36;
    case Key::Insert:
      return 45;
    case Key::Delete:
      return 46;
    case Key::Semicolon:
      return 186;
    case Key::Equal:
      return 187;
    case Key::Comma:
      return 188;
    case Key::Minus:
      return 189;
    case Key::Period:
      return 190;
    case Key::Slash:
      return 191;
    case Key::Backquote:
      return 192;
    case Key::BracketLeft:
      return 219;
    case Key::Backslash:
      return 220;
    case Key::BracketRight:
      return 221;
    case Key::Quote:
      return 222;
    // Keys without a case get nullopt and are never sent. These include ContextMenu, NumLock,
    // PrintScreen and every keypad operator other than NumpadEnter.
    default:
      return std::nullopt;
  }
}

}  // namespace nv
