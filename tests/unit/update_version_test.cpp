/*
 * Checks nv::parseSemver and nv::versionLess against tables of inputs and expected results. The
 * rows fix the edges: surrounding whitespace and one lowercase v prefix are accepted, signs are
 * read, parts after the third are ignored, and a third part that is empty or not a whole number
 * reads as 0. Fewer than two parts, a non-numeric first or second part, or an overflowing number
 * makes the version invalid.
 */
#include <gtest/gtest.h>

#include <string>

#include "semver.h"

namespace {

// One row of the table; major, minor and patch are compared only when valid is true, so invalid
// rows leave them at zero.
struct parseCase {
  std::string text;
  bool valid;
  long long major, minor, patch;
};

TEST(UpdateVersion, ParseSemverTable) {
  const parseCase cases[] = {
      {"0.2.5", true, 0, 2, 5},
      {"v1.4", true, 1, 4, 0},
      {"0.2.5.9", true, 0, 2, 5},
      {"0.3.1-beta", true, 0, 3, 0},
      {"  0.2.5\t\n", true, 0, 2, 5},
      {" v0.2.6 ", true, 0, 2, 6},
      {"+1.-2.+3", true, 1, -2, 3},
      {"1.2.", true, 1, 2, 0},
      {"1.2. 3", true, 1, 2, 0},
      {"1", false, 0, 0, 0},
      {"1.x.2", false, 0, 0, 0},
      {"V0.3", false, 0, 0, 0},
      {"vv0.3", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"beta", false, 0, 0, 0},
      {".1", false, 0, 0, 0},
      {"1 .2", false, 0, 0, 0},
      {"+.2", false, 0, 0, 0},
      {"99999999999999999999.1", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    nv::semver v = nv::parseSemver(c.text);
    EXPECT_EQ(v.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(v.major, c.major);
      EXPECT_EQ(v.minor, c.minor);
      EXPECT_EQ(v.patch, c.patch);
    }
  }
}

// One pair; less says whether versionLess(a, b) must hold, that is whether b counts as newer than
// a.
struct lessCase {
  std::string a, b;
  bool less;
};

TEST(UpdateVersion, VersionLessTable) {
  const lessCase cases[] = {
      // both versions: numeric order, three parts only
      {"0.2.5", "0.2.6", true},
      {"0.2.5", "0.3", true},
      {"0.2.5", "1.0.0", true},
      {"0.2.5", "0.2.10", true},
      {"0.2.5", "0.2.5", false},
      {"0.2.5", "v0.2.5", false},
      {"0.2.5", " 0.2.5 ", false},
      {"0.2.5", "0.2.5.1", false},
      {"0.2.5", "0.2.4", false},
      {"0.2.5", "0.1.9", false},
      {"0.2.6", "0.2.5", false},
      {"0.2.5", "0.2.6-rc1", false},  // patch part no integer: 0.2.0
      // either side no version: differing and non-empty counts as newer
      {"0.2.5", "1", true},
      {"0.2.5", "beta", true},
      {"0.2.5", "V0.3", true},
      {"0.2.5", "", false},
      {"beta", "beta", false},
      {"beta", "0.2.5", true},
      {"beta", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.a + "\" < \"" + c.b + "\"");
    EXPECT_EQ(nv::versionLess(c.a, c.b), c.less);
  }
}

}  // namespace
