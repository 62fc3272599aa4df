// The control window (control process).
#pragma once

#include "result.h"

namespace nv {

inline constexpr const char* kWindowTitle = "Norvanta Remote";
inline constexpr int kWindowWidth = 980;
inline constexpr int kWindowHeight = 700;

// Opens the control window and returns when it has closed.
Status runGUI();

}  // namespace nv
