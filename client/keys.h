// The game loop's keys, in the fixed key order, and their Windows
// virtual-key codes for the wire.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace nv {

// Physical keys first, then the four generic modifiers (held when either
// side is held). The order of the enumerators is the key order.
enum class Key : unsigned char {
  // clang-format off
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  AltLeft, AltRight, ArrowDown, ArrowLeft, ArrowRight, ArrowUp, Backquote, Backslash,
  Backspace, BracketLeft, BracketRight, CapsLock, Comma, ContextMenu, ControlLeft,
  ControlRight, Delete,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  End, Enter, Equal, Escape,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Home, Insert, IntlBackslash, MetaLeft, MetaRight, Minus, NumLock,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  NumpadAdd, NumpadDecimal, NumpadDivide, NumpadEnter, NumpadEqual, NumpadMultiply,
  NumpadSubtract, PageDown, PageUp, Pause, Period, PrintScreen, Quote, ScrollLock, Semicolon,
  ShiftLeft, ShiftRight, Slash, Space, Tab,
  Alt, Control, Shift, Meta,
  // clang-format on
};

inline constexpr size_t kKeyCount = static_cast<size_t>(Key::Meta) + 1;     // 122
inline constexpr size_t kPhysicalKeyCount = static_cast<size_t>(Key::Alt);  // 118

constexpr size_t keyIndex(Key k) { return static_cast<size_t>(k); }
constexpr Key keyAt(size_t i) { return static_cast<Key>(i); }
constexpr bool isGenericModifier(Key k) { return keyIndex(k) >= kPhysicalKeyCount; }

// The key's name as the key list spells it ("Numpad7", "ShiftRight").
std::string_view keyName(Key k);

// The Windows virtual-key code sent for a key; nullopt for keys never sent.
std::optional<int> keyToVK(Key k);

}  // namespace nv
