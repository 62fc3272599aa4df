#include "keys.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using nv::Key;

TEST(Keys, OrderAndNames) {
  EXPECT_EQ(nv::kKeyCount, 122u);
  EXPECT_EQ(nv::kPhysicalKeyCount, 118u);
  EXPECT_EQ(nv::keyName(Key::A), "A");
  EXPECT_EQ(nv::keyName(Key::Delete), "Delete");
  EXPECT_EQ(nv::keyName(Key::Digit0), "Digit0");
  EXPECT_EQ(nv::keyName(Key::F24), "F24");
  EXPECT_EQ(nv::keyName(Key::NumpadSubtract), "NumpadSubtract");
  EXPECT_EQ(nv::keyName(Key::Tab), "Tab");
  EXPECT_EQ(nv::keyName(Key::Meta), "Meta");
  std::set<std::string_view> names;
  for (size_t i = 0; i < nv::kKeyCount; ++i) names.insert(nv::keyName(nv::keyAt(i)));
  EXPECT_EQ(names.size(), nv::kKeyCount);
  // Key order is the names' order within each family, e.g. C before ControlLeft.
  EXPECT_LT(nv::keyIndex(Key::C), nv::keyIndex(Key::ControlLeft));
  EXPECT_TRUE(nv::isGenericModifier(Key::Control));
  EXPECT_FALSE(nv::isGenericModifier(Key::Tab));
}

struct vkRow {
  Key key;
  int code;  // -1: not sent
};

TEST(Keys, VirtualKeyTable) {
  const vkRow rows[] = {
      {Key::A, 65},
      {Key::Z, 90},
      {Key::Digit0, 48},
      {Key::Digit9, 57},
      {Key::Numpad0, 48},
      {Key::Numpad7, 55},
      {Key::Numpad9, 57},
      {Key::F1, 112},
      {Key::F12, 123},
      {Key::AltLeft, 18},
      {Key::AltRight, 18},
      {Key::Alt, 18},
      {Key::ControlLeft, 17},
      {Key::ControlRight, 17},
      {Key::Control, 17},
      {Key::ShiftLeft, 16},
      {Key::ShiftRight, 16},
      {Key::Shift, 16},
      {Key::MetaLeft, 91},
      {Key::MetaRight, 91},
      {Key::Meta, 91},
      {Key::ArrowLeft, 37},
      {Key::ArrowUp, 38},
      {Key::ArrowRight, 39},
      {Key::ArrowDown, 40},
      {Key::Backspace, 8},
      {Key::Tab, 9},
      {Key::Enter, 13},
      {Key::NumpadEnter, 13},
      {Key::CapsLock, 20},
      {Key::Escape, 27},
      {Key::Space, 32},
      {Key::PageUp, 33},
      {Key::PageDown, 34},
      {Key::End, 35},
      {Key::Home, 36},
      {Key::Insert, 45},
      {Key::Delete, 46},
      {Key::Semicolon, 186},
      {Key::Equal, 187},
      {Key::Comma, 188},
      {Key::Minus, 189},
      {Key::Period, 190},
      {Key::Slash, 191},
      {Key::Backquote, 192},
      {Key::BracketLeft, 219},
      {Key::Backslash, 220},
      {Key::BracketRight, 221},
      {Key::Quote, 222},
      {Key::ContextMenu, -1},
      {Key::F13, -1},
      {Key::F24, -1},
      {Key::IntlBackslash, -1},
      {Key::NumLock, -1},
      {Key::NumpadAdd, -1},
      {Key::NumpadDecimal, -1},
      {Key::NumpadDivide, -1},
      {Key::NumpadEqual, -1},
      {Key::NumpadMultiply, -1},
      {Key::NumpadSubtract, -1},
      {Key::Pause, -1},
      {Key::PrintScreen, -1},
      {Key::ScrollLock, -1},
  };
  for (const auto& r : rows) {
    auto vk = nv::keyToVK(r.key);
    if (r.code < 0) {
      EXPECT_FALSE(vk.has_value()) << nv::keyName(r.key);
    } else {
      ASSERT_TRUE(vk.has_value()) << nv::keyName(r.key);
      EXPECT_EQ(*vk, r.code) << nv::keyName(r.key);
    }
  }
}

TEST(Keys, EveryKeyEitherMappedOrListedAsUnsent) {
  // A key added to the table or dropped from it by mistake shows up here.
  const std::set<Key> unsent = {Key::ContextMenu,
                                Key::F13,
                                Key::F14,
                                Key::F15,
                                Key::F16,
                                Key::F17,
                                Key::F18,
                                Key::F19,
                                Key::F20,
                                Key::F21,
                                Key::F22,
                                Key::F23,
                                Key::F24,
                                Key::IntlBackslash,
                                Key::NumLock,
                                Key::NumpadAdd,
                                Key::NumpadDecimal,
                                Key::NumpadDivide,
                                Key::NumpadEqual,
                                Key::NumpadMultiply,
                                Key::NumpadSubtract,
                                Key::Pause,
                                Key::PrintScreen,
                                Key::ScrollLock};
  for (size_t i = 0; i < nv::kKeyCount; ++i) {
    Key k = nv::keyAt(i);
    EXPECT_EQ(nv::keyToVK(k).has_value(), unsent.count(k) == 0) << nv::keyName(k);
  }
}

}  // namespace
