// The viewer process: joins a session on the relay and shows it in a window.
#pragma once

#include <string>

#include "config.h"
#include "result.h"

namespace nv {

// Returns when the viewer window has closed.
Status runViewerStream(const config& cfg, const std::string& sessionID,
                       const std::string& installationID);

}  // namespace nv
