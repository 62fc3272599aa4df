// What one tick of input turns into on the wire.
#include "viewer_input.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>

namespace {

using nlohmann::json;
using nv::Key;
using nv::gl::inputState;

// Each message must end in a newline; each is parsed so rows compare as JSON values, ignoring key
// order and spacing.
std::vector<json> parsed(const std::vector<std::string>& msgs) {
  std::vector<json> out;
  for (const auto& m : msgs) {
    EXPECT_EQ(m.back(), '\n');
    out.push_back(json::parse(m));
  }
  return out;
}

json key(int code, bool down) {
  return {{"type", "input"}, {"kind", "key"}, {"key_code", code}, {"down", down}};
}

// Pressed keys here are not added to held; only what a row lists is held.
inputState keys(std::initializer_list<Key> pressed, std::initializer_list<Key> released = {},
                std::initializer_list<Key> held = {}) {
  inputState in;
  for (Key k : pressed) in.pressed.set(nv::keyIndex(k));
  for (Key k : released) in.released.set(nv::keyIndex(k));
  for (Key k : held) in.held.set(nv::keyIndex(k));
  return in;
}

// Rows with -1 expect neither the press nor the release to be sent; the others expect the listed
// code, down on press and up on release.
TEST(ForwardKeys, SingleKeys) {
  struct row {
    Key key;
    int code;  // -1: nothing sent
  };
  const row rows[] = {{Key::Numpad7, 55},     {Key::ShiftRight, 16}, {Key::MetaRight, 91},
                      {Key::NumpadEnter, 13}, {Key::Quote, 222},     {Key::F13, -1},
                      {Key::PrintScreen, -1}, {Key::Escape, -1},     {Key::NumLock, -1}};
  for (const auto& r : rows) {
    auto down = parsed(nv::keyMessages(keys({r.key})));
    auto up = parsed(nv::keyMessages(keys({}, {r.key})));
    if (r.code < 0) {
      EXPECT_TRUE(down.empty()) << nv::keyName(r.key);
      EXPECT_TRUE(up.empty()) << nv::keyName(r.key);
    } else {
      EXPECT_EQ(down, std::vector<json>{key(r.code, true)}) << nv::keyName(r.key);
      EXPECT_EQ(up, std::vector<json>{key(r.code, false)}) << nv::keyName(r.key);
    }
  }
}

// Within a tick all presses go out before any release, and each group follows key order, not the
// order listed: C comes before ControlLeft in both groups.
TEST(ForwardKeys, PressesBeforeReleasesEachInKeyOrder) {
  // Ctrl+C struck and let go within one tick: C comes before ControlLeft.
  auto got = parsed(nv::keyMessages(keys({Key::ControlLeft, Key::C}, {Key::C, Key::ControlLeft})));
  std::vector<json> want = {key(67, true), key(17, true), key(67, false), key(17, false)};
  EXPECT_EQ(got, want);
}

// While Control or Meta, on either side, is held, the press of O is held back as the local file
// shortcut. The modifier itself is sent, and so is O's release on the next tick. Held lists both
// the side key and its generic key.
TEST(ForwardKeys, CtrlOAndMetaOSendOnlyTheReleaseOfO) {
  for (Key mod : {Key::ControlLeft, Key::ControlRight, Key::MetaLeft, Key::MetaRight}) {
    Key generic = (mod == Key::MetaLeft || mod == Key::MetaRight) ? Key::Meta : Key::Control;
    // Both sides share one code: 91 for Meta and 17 for Control.
    int modCode = generic == Key::Meta ? 91 : 17;
    // Tick 1: the modifier goes down and O goes down while it is held.
    auto t1 = parsed(nv::keyMessages(keys({mod, Key::O}, {}, {mod, generic, Key::O})));
    EXPECT_EQ(t1, std::vector<json>{key(modCode, true)}) << nv::keyName(mod);
    // Tick 2: both up; O's release goes out although its press never did.
    auto t2 = parsed(nv::keyMessages(keys({}, {Key::O, mod})));
    std::vector<json> want = {key(79, false), key(modCode, false)};
    EXPECT_EQ(t2, want) << nv::keyName(mod);
  }
  // Shift is no shortcut modifier.
  auto shiftO = parsed(nv::keyMessages(keys({Key::O}, {}, {Key::ShiftLeft, Key::Shift, Key::O})));
  EXPECT_EQ(shiftO, std::vector<json>{key(79, true)});
}

// Escape's press and release are both dropped, while other keys in the same tick still go out.
TEST(ForwardKeys, EscapeNeverLeaves) {
  auto got = parsed(nv::keyMessages(keys({Key::Escape, Key::A}, {Key::Escape})));
  EXPECT_EQ(got, std::vector<json>{key(65, true)});
}

json pointer(const char* kind, double nx, double ny, const char* button) {
  return {{"type", "input"}, {"kind", kind}, {"nx", nx}, {"ny", ny}, {"button", button}};
}

struct btn {
  bool held, pressed, released;
};

// Sets both buttons; the cursor defaults to the window centre, so it normalises to 0.5, 0.5 at
// 1280 by 720.
inputState mouse(btn l, btn r, double x = 640, double y = 360) {
  inputState in;
  in.left = {l.held, l.pressed, l.released};
  in.right = {r.held, r.pressed, r.released};
  in.cursorX = x;
  in.cursorY = y;
  return in;
}

// A press or release of left is sent before right is looked at; otherwise a press or release of
// right is sent. Otherwise a held button gives one move, naming left when both are held. A press
// and release in one tick that ends up gives down then up, while one that ends held gives the
// press alone.
TEST(ForwardMouse, TheFirstRuleThatAppliesWins) {
  const btn none{false, false, false};
  const btn down{true, true, false};
  const btn up{false, false, true};
  const btn hold{true, false, false};
  const btn tap{false, true, true};
  const btn repress{true, true, true};  // up, then down again within the tick
  struct row {
    const char* name;
    btn l, r;
    std::vector<json> want;
  };
  const double nx = 0.5, ny = 0.5;
  const std::vector<row> rows = {
      {"idle", none, none, {}},
      {"left down", down, none, {pointer("mousedown", nx, ny, "left")}},
      {"left up", up, none, {pointer("mouseup", nx, ny, "left")}},
      {"right down", none, down, {pointer("mousedown", nx, ny, "right")}},
      {"right up", none, up, {pointer("mouseup", nx, ny, "right")}},
      {"left held", hold, none, {pointer("move", nx, ny, "left")}},
      {"right held", none, hold, {pointer("move", nx, ny, "right")}},
      {"both held", hold, hold, {pointer("move", nx, ny, "left")}},
      {"left down while right held", down, hold, {pointer("mousedown", nx, ny, "left")}},
      {"left down, right up", down, up, {pointer("mousedown", nx, ny, "left")}},
      {"left up, right down", up, down, {pointer("mouseup", nx, ny, "left")}},
      {"right down while left held", hold, down, {pointer("mousedown", nx, ny, "right")}},
      {"left tap",
       tap,
       none,
       {pointer("mousedown", nx, ny, "left"), pointer("mouseup", nx, ny, "left")}},
      {"right tap",
       none,
       tap,
       {pointer("mousedown", nx, ny, "right"), pointer("mouseup", nx, ny, "right")}},
      {"left tap over right down",
       tap,
       down,
       {pointer("mousedown", nx, ny, "left"), pointer("mouseup", nx, ny, "left")}},
      {"left pressed again while held", repress, none, {pointer("mousedown", nx, ny, "left")}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parsed(nv::mouseMessages(mouse(r.l, r.r), 1280, 720)), r.want) << r.name;
  }
}

// A held button sends one move each tick whether or not the cursor moved; a cursor moving with
// nothing held sends nothing.
TEST(ForwardMouse, MovesAreSentEveryTickWhileHeldEvenWithoutMotion) {
  inputState in = mouse({true, false, false}, {false, false, false});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nv::mouseMessages(in, 1280, 720).size(), 1u);
  // A cursor that moves with no button held sends nothing.
  inputState idle = mouse({false, false, false}, {false, false, false}, 10, 10);
  EXPECT_TRUE(nv::mouseMessages(idle, 1280, 720).empty());
}

// The cursor is truncated toward zero to whole pixels and divided by the window size, with no
// clamping: 1279.9 over 1280 gives 1279/1280 and -3.7 gives -3/1280. A zero or negative size
// leaves the whole-pixel value undivided, so 33.7 gives 33.
TEST(CursorNorm, WholePixelsOverTheWholeWindow) {
  struct row {
    double x, y;
    int w, h;
    double nx, ny;
  };
  const row rows[] = {
      {1279.9, 719.5, 1280, 720, 1279.0 / 1280, 719.0 / 720},  // bottom-right corner
      {6, 6, 1280, 720, 6.0 / 1280, 6.0 / 720},                // frame corner, not (0, 0)
      {33.7, 12.2, 0, 0, 33, 12},                              // before the first Layout
      {33.7, 12.2, -5, 0, 33, 12},
      {-3.7, 800.2, 1280, 720, -3.0 / 1280, 800.0 / 720},  // outside, not clamped
  };
  for (const auto& r : rows) {
    inputState in;
    in.cursorX = r.x;
    in.cursorY = r.y;
    auto [nx, ny] = nv::cursorNorm(in, r.w, r.h);
    EXPECT_DOUBLE_EQ(nx, r.nx) << r.x;
    EXPECT_DOUBLE_EQ(ny, r.ny) << r.y;
  }
}

// With no wheel movement nothing is sent. Otherwise one message goes out with the cursor's
// normalised position (320 / 1280 = 0.25) and both axes as given, fractions kept, so 0.5 stays
// 0.5.
TEST(ForwardWheel, NotchesAndTheLeftIsPositive) {
  inputState in;
  in.cursorX = 320;
  in.cursorY = 180;
  EXPECT_TRUE(nv::wheelMessages(in, 1280, 720).empty());
  in.wheelY = -1;  // one notch towards the user
  json want = {{"type", "input"}, {"kind", "wheel"}, {"nx", 0.25},
               {"ny", 0.25},      {"wheel_x", 0},    {"wheel_y", -1}};
  EXPECT_EQ(parsed(nv::wheelMessages(in, 1280, 720)), std::vector<json>{want});
  in.wheelY = 0;
  in.wheelX = 0.5;  // half a notch to the left
  auto got = parsed(nv::wheelMessages(in, 1280, 720));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0]["wheel_x"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(got[0]["wheel_y"].get<double>(), 0);
}

}  // namespace
