// Version texts as the update service sends them ("0.2.6", "v1.4") and their order.
#pragma once

#include <string_view>

namespace nv {

struct semver {
  long long major = 0;
  long long minor = 0;
  long long patch = 0;
  bool valid = false;  // false: the text was no version at all
};

// Blanks trimmed, one leading lower-case "v" dropped, then MAJOR.MINOR[.PATCH[...]];
// a patch part that is no integer reads as 0, parts after the third are ignored.
semver parseSemver(std::string_view text);

// Whether a is older than b. When either is no version, a differing b that is
// not empty counts as newer.
bool versionLess(std::string_view a, std::string_view b);

}  // namespace nv
