// The control page, embedded into the program at build time.
#pragma once

#include <string_view>

namespace nv {

// The whole control page (one HTML file with its style, script and fonts inline),
// byte for byte as built. Valid for the life of the process.
std::string_view controlPageHTML();

}  // namespace nv
