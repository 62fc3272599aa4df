// Protection of a stored secret for the current user: AES-256-GCM with a
// per-user key kept outside the settings folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace nv {

// Marked text ("nvp1:" + base64) that no plain password can look like.
Result<std::string> protectSecret(std::string_view plain);
// A plain value passes unchanged; a protected one that cannot be opened reads as "".
std::string unprotectSecret(std::string_view stored);
bool isProtected(std::string_view stored);

// Folder of the key file: $XDG_DATA_HOME/NorvantaRemote, else ~/.local/share/NorvantaRemote.
std::filesystem::path secretKeyDir();

}  // namespace nv
