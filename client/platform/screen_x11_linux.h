// The screen-capture facility on X11: XRandR monitors (the first one is
// display 0; the root window when XRandR lists none), MIT-SHM capture with
// XGetImage as the fallback.
#pragma once

#include <memory>

#include "capture.h"

namespace nv {

// Opens the X display at the first use and keeps it; "no active display"
// while it cannot be opened. nullptr opens $DISPLAY.
std::unique_ptr<screenSource> newX11ScreenSource(const char* displayName = nullptr);

// Whether the last capture went through shared memory (for tests and benchmarks).
bool x11ScreenUsesShm(screenSource& src);

}  // namespace nv
