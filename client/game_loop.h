// A small game loop: one resizable window, a fixed 60 updates a second, a
// draw per displayed frame, and the input of each tick as a plain value.
// The SDL2 back end lives in platform/game_loop_sdl_linux.cpp; everything
// here is portable so that games can be driven tick by tick in tests.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys.h"
#include "result.h"

namespace nv::gl {

inline constexpr int kTicksPerSecond = 60;

struct rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// A decoded picture: 4 bytes a pixel in memory order B, G, R, X (X ignored).
struct picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgrx;
};

// An image on the renderer; released when the object goes.
class texture {
 public:
  virtual ~texture() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

// Scale, then translate.
struct geoM {
  double sx = 1, sy = 1, tx = 0, ty = 0;
};

// The window's screen image, in logical pixels, for Draw.
class screen {
 public:
  virtual ~screen() = default;
  virtual void fill(rgba c) = 0;
  // Nearest-neighbour sampling, no smoothing.
  virtual void drawImage(const texture& t, const geoM& m) = 0;
  // The outline of a rectangle: lineWidth centred on its edges, no anti-aliasing.
  virtual void strokeRect(double x, double y, double w, double h, double lineWidth, rgba c) = 0;
  // The debug text (lines split at '\n') from (x, y) downwards.
  virtual void debugText(std::string_view text, int x, int y) = 0;
};

// Images made from decoded pictures.
class gpu {
 public:
  virtual ~gpu() = default;
  virtual std::unique_ptr<texture> newTexture(const picture& p) = 0;
};

struct buttonState {
  bool held = false;
  bool pressed = false;   // went down during the tick
  bool released = false;  // went up during the tick
};

// Everything the user did, as seen by one tick.
struct inputState {
  std::bitset<kKeyCount> held;      // physical keys and the four generic modifiers
  std::bitset<kKeyCount> pressed;   // physical keys only
  std::bitset<kKeyCount> released;  // physical keys only
  buttonState left, right;
  double cursorX = 0, cursorY = 0;  // logical pixels
  double wheelX = 0;                // notches, positive for a movement to the left
  double wheelY = 0;                // notches, positive for a turn away from the user
  bool closing = false;             // the window's close button was pressed

  bool isHeld(Key k) const { return held.test(keyIndex(k)); }
  bool wasPressed(Key k) const { return pressed.test(keyIndex(k)); }
  bool wasReleased(Key k) const { return released.test(keyIndex(k)); }
  // In key order.
  std::vector<Key> pressedKeys() const;
  std::vector<Key> releasedKeys() const;
};

enum class mouseButton { left, right, other };

// Turns a stream of input events into one inputState per tick.
class inputTracker {
 public:
  void keyDown(Key k);  // physical keys only; repeats are not events
  void keyUp(Key k);
  void buttonDown(mouseButton b);
  void buttonUp(mouseButton b);
  void cursor(double x, double y);
  void wheel(double dx, double dy);
  void closeRequested();

  // The state for the tick that starts now; the per-tick parts start afresh.
  inputState takeTick();

 private:
  inputState cur_;
};

enum class updateResult { none, terminate };

// What the loop calls, always on its own thread.
class game {
 public:
  virtual ~game() = default;
  // Window's outside size in, logical screen size out.
  virtual std::pair<int, int> Layout(int outsideWidth, int outsideHeight) = 0;
  virtual updateResult Update(const inputState& in, gpu& g) = 0;
  virtual void Draw(screen& s) = 0;
  // Whether Draw would now paint something other than it last did; the loop
  // skips the draw otherwise (window events and a once-a-second redraw aside).
  virtual bool drawNeeded() { return true; }
};

struct windowOptions {
  std::string title;
  int width = 1280;
  int height = 720;
  bool resizable = true;
};

// Opens the window and runs the game until Update returns terminate or the
// process gets SIGTERM/SIGINT; the window closes before it returns. The close
// button only sets inputState::closing. An error when no window can be made.
Status runGame(game& g, const windowOptions& opt);

// Whether the debug text's font has a glyph for every character of the text.
bool debugTextCovers(std::string_view utf8);

// A windowless screen on the same software renderer, for tests and benchmarks.
class offscreen : public screen, public gpu {
 public:
  static Result<std::unique_ptr<offscreen>> make(int width, int height);
  ~offscreen() override = default;
  virtual rgba pixel(int x, int y) const = 0;
};

}  // namespace nv::gl
