// One Xlib connection for capture or input, with X errors on it recorded
// instead of ending the process.
#pragma once

#include <memory>
#include <string>

#include "result.h"

typedef struct _XDisplay Display;

namespace nv {

class x11Display {
 public:
  // nullptr or "" opens $DISPLAY.
  static Result<std::unique_ptr<x11Display>> open(const char* name = nullptr);
  ~x11Display();
  x11Display(const x11Display&) = delete;
  x11Display& operator=(const x11Display&) = delete;

  Display* get() const { return dpy_; }

  // Errors seen on this connection since the last call; XSync first so that
  // every request sent so far has been answered. 0 when none.
  int syncAndTakeError();
  // Without a round trip: what arrived so far.
  int takeError();

 private:
  explicit x11Display(Display* d) : dpy_(d) {}
  Display* dpy_;
};

}  // namespace nv
