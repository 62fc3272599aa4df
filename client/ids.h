// Display forms of the service's identifiers.
#pragma once

#include <string>
#include <string_view>

namespace nv {

// Only the ASCII digits of s, in order.
std::string onlyDigits(std::string_view s);
std::string formatPublicID(std::string_view s);
std::string formatSessionPass(std::string_view s);

}  // namespace nv
