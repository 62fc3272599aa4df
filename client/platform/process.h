// Process-level facilities: host name, own program file, detached starts.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace nv {

// This machine's host name, or the fallback unchanged when it cannot be read.
std::string hostnameOr(const std::string& fallback);

// Full path of the running program file.
Result<std::string> selfExePath();

// Starts `path` with `args` (never through a shell), standard streams on the
// null device, in `workDir` (empty: inherit). Not waited for and never a
// zombie. An error when the program could not be started.
Status startDetached(const std::string& path, const std::vector<std::string>& args,
                     const std::string& workDir = "");

}  // namespace nv
