// The release manifest behind GET /api/v1/client/version, and the plain file
// names that may be served from the downloads folder.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace nvsvc {

struct releaseManifest {
  std::string version;
  std::string downloadURL;  // absolute http(s) URL, or a path on this service ("/downloads/...")
  std::string sha256;       // 64 lower-case hexadecimal digits
};

// Reads and checks {"version", "download_url", "sha256"}; errors are readable.
nv::Result<releaseManifest> loadManifest(const std::string& path);
nv::Result<releaseManifest> parseManifest(std::string_view text);

// url unchanged when absolute; otherwise joined to scheme://host.
std::string absoluteURL(std::string_view url, std::string_view scheme, std::string_view host);

// A Host header fit to build URLs from: host name or address, optional port.
bool plainHostHeader(std::string_view host);

// Only a plain file name: letters, digits, ".", "-", "_", not starting with ".".
bool plainFileName(std::string_view name);

}  // namespace nvsvc
