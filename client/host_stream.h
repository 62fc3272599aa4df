// The sharing side of a session, run inside the control process.
#pragma once

#include <string>

#include "config.h"

namespace nv {

// Starts sharing in a task of its own, replacing any running host session.
// Returns at once. Only cfg.WSURL is used.
void startHostStreamAsync(const config& cfg, const std::string& publicIDDigits);
// Stops the running host session, if any. Returns at once.
void stopHostStreamAsync();

}  // namespace nv
