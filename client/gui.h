// The control window (control process).
#pragma once

#include "result.h"

namespace nv {

// Opens the control window and returns when it has closed.
Status runGUI();

}  // namespace nv
