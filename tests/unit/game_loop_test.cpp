// The game loop's portable input tracking, and drawing on the same software
// renderer that the window uses (no window needed).
#include "game_loop.h"

#include <gtest/gtest.h>

namespace {

using nv::Key;
using nv::gl::inputTracker;
using nv::gl::mouseButton;

// A key pressed and released between two takeTick calls shows up as both pressed and released, but
// not as held. The next tick clears both lists.
TEST(InputTracker, PressAndReleaseWithinOneTickShowBoth) {
  inputTracker t;
  t.keyDown(Key::C);
  t.keyUp(Key::C);
  auto in = t.takeTick();
  EXPECT_TRUE(in.wasPressed(Key::C));
  EXPECT_TRUE(in.wasReleased(Key::C));
  EXPECT_FALSE(in.isHeld(Key::C));
  auto next = t.takeTick();
  EXPECT_FALSE(next.wasPressed(Key::C));
  EXPECT_FALSE(next.wasReleased(Key::C));
}

// Only the left and right keys are real events. Control and Meta are held while either side is
// down, carry over into later ticks, and never appear as pressed.
TEST(InputTracker, HeldCarriesOverAndGenericModifiersFollowEitherSide) {
  inputTracker t;
  t.keyDown(Key::ControlRight);
  t.keyDown(Key::MetaLeft);
  auto a = t.takeTick();
  EXPECT_TRUE(a.isHeld(Key::Control));
  EXPECT_TRUE(a.isHeld(Key::Meta));
  EXPECT_FALSE(a.isHeld(Key::Shift));
  // Generic modifiers are never in the pressed list.
  EXPECT_FALSE(a.wasPressed(Key::Control));
  auto b = t.takeTick();
  EXPECT_TRUE(b.isHeld(Key::ControlRight));
  EXPECT_TRUE(b.isHeld(Key::Control));
  EXPECT_FALSE(b.wasPressed(Key::ControlRight));
  // Pressing the left side before the right is released keeps Control held through the swap.
  t.keyDown(Key::ControlLeft);
  t.keyUp(Key::ControlRight);
  auto c = t.takeTick();
  EXPECT_TRUE(c.isHeld(Key::Control)) << "left still down";
  t.keyUp(Key::ControlLeft);
  EXPECT_FALSE(t.takeTick().isHeld(Key::Control));
  // A generic key fed in as an event is ignored.
  t.keyDown(Key::Shift);
  EXPECT_FALSE(t.takeTick().isHeld(Key::Shift));
}

// The pressed list follows the order of the Key values. The expected list A, C, ControlLeft, Tab
// differs from the order of the strikes.
TEST(InputTracker, ListsAreInKeyOrderNotStrikeOrder) {
  inputTracker t;
  t.keyDown(Key::ControlLeft);
  t.keyDown(Key::C);
  t.keyDown(Key::Tab);
  t.keyDown(Key::A);
  auto in = t.takeTick();
  std::vector<Key> want = {Key::A, Key::C, Key::ControlLeft, Key::Tab};
  EXPECT_EQ(in.pressedKeys(), want);
  EXPECT_TRUE(in.releasedKeys().empty());
}

// Wheel deltas add up within a tick: 0.5 + 0.25 = 0.75 and 1 − 3 = −2. The next tick resets them
// to 0. The cursor keeps its last value, and closing lasts one tick.
TEST(InputTracker, ButtonsWheelCursorAndClose) {
  inputTracker t;
  t.cursor(10.5, 20.25);
  t.buttonDown(mouseButton::left);
  t.buttonDown(mouseButton::other);
  t.wheel(0.5, 1);
  t.wheel(0.25, -3);
  t.closeRequested();
  auto a = t.takeTick();
  EXPECT_TRUE(a.left.pressed);
  EXPECT_TRUE(a.left.held);
  EXPECT_FALSE(a.right.pressed || a.right.held);
  EXPECT_DOUBLE_EQ(a.wheelX, 0.75);
  EXPECT_DOUBLE_EQ(a.wheelY, -2);
  EXPECT_DOUBLE_EQ(a.cursorX, 10.5);
  EXPECT_DOUBLE_EQ(a.cursorY, 20.25);
  EXPECT_TRUE(a.closing);
  auto b = t.takeTick();
  EXPECT_TRUE(b.left.held);
  EXPECT_FALSE(b.left.pressed);
  EXPECT_EQ(b.wheelX, 0);
  EXPECT_EQ(b.wheelY, 0);
  EXPECT_FALSE(b.closing);
  EXPECT_DOUBLE_EQ(b.cursorX, 10.5) << "the cursor stays where it was";
  // A release followed by a press in the same tick reports pressed, released and held, because the
  // last event leaves the button down.
  t.buttonUp(mouseButton::left);
  t.buttonDown(mouseButton::left);
  auto c = t.takeTick();
  EXPECT_TRUE(c.left.pressed && c.left.released && c.left.held);
}

// Every character of the viewer's Turkish status and title texts must have a glyph in the debug
// font.
TEST(DebugFont, DrawsTheTurkishTextsOfTheViewer) {
  EXPECT_TRUE(nv::gl::debugTextCovers("ı ş ğ ü ö ç İ Ş Ğ Ü Ö Ç — · çıkış (onaylı) canlı hazır"));
  EXPECT_TRUE(nv::gl::debugTextCovers("Norvanta Remote — ESC/X çıkış (onaylı) · Ctrl+O dosya"));
  // The check itself can fail: a private-use code point has no glyph.
  EXPECT_FALSE(nv::gl::debugTextCovers("\xEE\x80\x80"));
}

// Compares the colour channels with a tolerance of 2 each; alpha is not compared.
bool near(nv::gl::rgba a, nv::gl::rgba b) {
  return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
}

// Pixels are stored 4 bytes each in the order blue, green, red, unused, so red goes to byte 2.
nv::gl::picture solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  nv::gl::picture p;
  p.width = w;
  p.height = h;
  p.bgrx.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < p.bgrx.size(); i += 4) {
    p.bgrx[i] = b;
    p.bgrx[i + 1] = g;
    p.bgrx[i + 2] = r;
    p.bgrx[i + 3] = 0;
  }
  return p;
}

// A 6-pixel stroke is centred on the rectangle edge. The left edge at 1 covers 1 − 3 up to 1 + 2,
// clipped to 0..3. The right edge at 1 + 38 = 39 covers 36..39. The same holds for y: 0..3 and
// 26..29.
TEST(Offscreen, StrokeIsCentredOnTheEdgesWithoutSmoothing) {
  auto o = nv::gl::offscreen::make(40, 30);
  ASSERT_TRUE(o) << o.error().text;
  auto& s = **o;
  const nv::gl::rgba bg{8, 18, 32, 255}, orange{255, 152, 0, 255};
  s.fill(bg);
  s.strokeRect(1, 1, 38, 28, 6, orange);
  for (int x = 0; x < 40; ++x) {
    nv::gl::rgba want = (x < 4 || x >= 36) ? orange : bg;
    EXPECT_TRUE(near(s.pixel(x, 15), want)) << "x=" << x;
  }
  for (int y = 0; y < 30; ++y) {
    nv::gl::rgba want = (y < 4 || y >= 26) ? orange : bg;
    EXPECT_TRUE(near(s.pixel(20, y), want)) << "y=" << y;
  }
}

TEST(Offscreen, ImagesScaleWithNearestNeighbour) {
  auto o = nv::gl::offscreen::make(40, 40);
  ASSERT_TRUE(o);
  auto& s = **o;
  // Two columns: red | blue. Scaled ×10 in x, ×20 in y, moved by (5, 0).
  nv::gl::picture p = solid(2, 2, 255, 0, 0);
  // Turn the second column blue: byte 0 (blue) becomes 255 and byte 2 (red) becomes 0.
  for (int y = 0; y < 2; ++y) {
    p.bgrx[(y * 2 + 1) * 4] = 255;
    p.bgrx[(y * 2 + 1) * 4 + 2] = 0;
  }
  auto t = s.newTexture(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width(), 2);
  s.fill({0, 0, 0, 255});
  // Scale 10 in x and 20 in y, offset (5, 0). Red then covers x 5..14 and blue x 15..24, and the
  // 2-pixel height fills all 40 rows.
  s.drawImage(*t, {10, 20, 5, 0});
  EXPECT_TRUE(near(s.pixel(4, 10), {0, 0, 0, 255}));
  EXPECT_TRUE(near(s.pixel(5, 10), {255, 0, 0, 255}));
  EXPECT_TRUE(near(s.pixel(14, 39), {255, 0, 0, 255}));
  // No blend at the seam: the next column is pure blue.
  EXPECT_TRUE(near(s.pixel(15, 10), {0, 0, 255, 255}));
  EXPECT_TRUE(near(s.pixel(24, 10), {0, 0, 255, 255}));
  EXPECT_TRUE(near(s.pixel(25, 10), {0, 0, 0, 255}));
  // A picture that is too short for its size is refused, not read past its end.
  nv::gl::picture bad = solid(4, 4, 1, 2, 3);
  // 4 × 4 × 4 = 64 bytes are needed but only 10 remain, so newTexture must return null.
  bad.bgrx.resize(10);
  EXPECT_EQ(s.newTexture(bad), nullptr);
}

// Light pixels are counted per band: the first line above y 17, the second line in 17..33, and
// nothing at 34 or below. This shows the "\n" starts a new line and that drawing starts at the
// top-left.
TEST(Offscreen, DebugTextDrawsLightPixelsFromTheTopLeft) {
  auto o = nv::gl::offscreen::make(300, 60);
  ASSERT_TRUE(o);
  auto& s = **o;
  s.fill({8, 18, 32, 255});
  s.debugText("çıkış İ\nikinci satır", 0, 0);
  int light1 = 0, light2 = 0, below = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 300; ++x) {
      auto c = s.pixel(x, y);
      if (c.r > 200 && c.g > 200 && c.b > 200) {
        if (y < 17)
          ++light1;
        else if (y < 34)
          ++light2;
        else
          ++below;
      }
    }
  }
  EXPECT_GT(light1, 20);
  EXPECT_GT(light2, 20) << "the second line";
  EXPECT_EQ(below, 0);
}

}  // namespace
