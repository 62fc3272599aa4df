// Self-update: the check at start, the download, and the applier mode.
#pragma once

#include <optional>
#include <string>

#include "result.h"

namespace nv {

inline constexpr const char* kAppVersion = "0.2.5";

struct updateOutcome {
  bool started = false;  // the applier has been started
  std::string message;
  std::optional<Error> error;
};

// Asks the service for a newer version and, when the user agrees, downloads,
// checks and starts the applier.
updateOutcome checkAndApplyUpdate(const std::string& apiBase);

// Replaces targetPath with the file at newPath and starts it.
Status runApplyUpdate(const std::string& newPath, const std::string& targetPath);

}  // namespace nv
