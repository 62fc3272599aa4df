// The viewer process: joins a session on the relay and shows it in a window.
#pragma once

#include <string>

#include "config.h"
#include "result.h"

namespace nv {

// Returns when the viewer window has closed: an error only when the dial or
// the join message failed (or no window could be opened).
Status runViewerStream(const config& cfg, const std::string& sessionID,
                       const std::string& installationID);

// Colours the frame of the window that bears this title, as far as the
// window system allows; silent when nothing applies.
void applyViewerWindowChrome(const std::string& title);

}  // namespace nv
