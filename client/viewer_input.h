// Input forwarding: what one tick of the viewer window sends to the sharing
// PC. Pure functions of the tick's input state and the window size.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "game_loop.h"

namespace nv {

// The cursor as fractions of the whole window (w, h from Layout; 0 or less
// counts as 1), from whole pixels, not clamped.
std::pair<double, double> cursorNorm(const gl::inputState& in, int w, int h);

// "key" messages: presses, then releases, each in key order. Escape never
// goes out; a press of O with Control or Meta held is the file shortcut.
std::vector<std::string> keyMessages(const gl::inputState& in);

// At most one pointer message, by the first rule that applies: left down,
// left up, right down, right up, left held ("move"), right held. A button
// that went down and up within the tick sends its "mouseup" right after.
std::vector<std::string> mouseMessages(const gl::inputState& in, int w, int h);

// One "wheel" message when the wheel moved during the tick.
std::vector<std::string> wheelMessages(const gl::inputState& in, int w, int h);

}  // namespace nv
