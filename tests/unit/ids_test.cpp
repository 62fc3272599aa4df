#include <gtest/gtest.h>

#include "ids.h"

TEST(Ids, OnlyDigitsKeepsAsciiDigitsOnly) {
  EXPECT_EQ(nv::onlyDigits("12a-3 4"), "1234");
  // Arabic-Indic and full-width digits are not ASCII digits.
  EXPECT_EQ(nv::onlyDigits("\u0661\u0662\uFF13"), "");
  EXPECT_EQ(nv::onlyDigits(""), "");
}

TEST(Ids, FormatTable) {
  struct Case {
    const char* in;
    const char* publicID;
    const char* pass;
  } cases[] = {
      {"123456789", "123-456-789", "456-789"},
      {"123-456-789", "123-456-789", "456-789"},
      {"42", "000-000-042", "000-042"},
      {"", "000-000-000", "000-000"},
      {"12345678901", "345-678-901", "678-901"},
      {"123456", "000-123-456", "123-456"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nv::formatPublicID(c.in), c.publicID) << c.in;
    EXPECT_EQ(nv::formatSessionPass(c.in), c.pass) << c.in;
  }
}
