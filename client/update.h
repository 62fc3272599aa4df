// Self-update: the applier mode (and later the update check).
#pragma once

#include <string>

#include "result.h"

namespace nv {

// Replaces targetPath with the file at newPath and starts it.
Status runApplyUpdate(const std::string& newPath, const std::string& targetPath);

}  // namespace nv
