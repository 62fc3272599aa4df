// The page embedded in the program is the built page, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "page/page.h"
#include "support/tempdir.h"

namespace {

TEST(ControlPageEmbed, MatchesTheBuiltFile) {
  const char* bin = std::getenv("NV_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const std::filesystem::path built = std::filesystem::path(bin) / "generated" / "app.html";
  ASSERT_TRUE(std::filesystem::exists(built)) << built;
  const std::string file = nvtest::readFile(built);
  const std::string_view page = nv::controlPageHTML();
  ASSERT_EQ(page.size(), file.size());
  EXPECT_TRUE(page == file);  // also the bytes above 0x7f (UTF-8 texts, base64 is ASCII)
}

TEST(ControlPageEmbed, IsOneCompletePageWithItsFontsInline) {
  const std::string_view page = nv::controlPageHTML();
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  EXPECT_NE(page.find("Paylaşımı Durdur"), std::string_view::npos);
  EXPECT_EQ(page.find("/*@FONT_FACES@*/"), std::string_view::npos);
  // Four Sora and two IBM Plex Mono weights, each in latin and latin-ext.
  size_t faces = 0;
  for (size_t at = page.find("@font-face"); at != std::string_view::npos;
       at = page.find("@font-face", at + 1)) {
    ++faces;
  }
  EXPECT_EQ(faces, 12u);
  EXPECT_EQ(page.find("url(http"), std::string_view::npos);
  EXPECT_EQ(page.find("<link"), std::string_view::npos);
}

}  // namespace
