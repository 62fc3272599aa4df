// Transfer IDs, name cleaning, duplicate names and the incoming folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "file_xfer.h"
#include "support/tempdir.h"
#include "wire.h"

namespace {

using nv::parseTransferID;
using nv::sanitizeFileName;
using nvtest::TempDir;

// 200 fresh IDs must all be distinct 32-digit lowercase hex strings.
TEST(TransferID, NewIsThirtyTwoLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = nv::newTransferID();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TransferID, ParseAndFormatRoundTrip) {
  std::string id = nv::newTransferID();
  auto parsed = parseTransferID(id);
  ASSERT_TRUE(parsed);
  // Formatting the 16 parsed bytes with hexLower must give back the same text.
  EXPECT_EQ(nv::wire::hexLower(*parsed), id);

  // Upper-case digits parse, and byte order follows the text: "3A" becomes byte 0 and the final
  // "01" becomes byte 15.
  auto first = parseTransferID("3A000000000000000000000000000001");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 0x3A);
  EXPECT_EQ((*first)[15], 0x01);
}

// Leading and trailing whitespace is accepted, but exactly 32 hex digits must remain, with no
// inner space, no 0x prefix and no other characters. Every refusal uses the same text.
TEST(TransferID, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string good = "00112233445566778899aabbccddeeff";
  const Case cases[] = {
      {good, true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {" \t" + good + "\r\n", true},
      {"", false},
      {good.substr(1), false},  // 31 digits
      {good + "0", false},      // 33 digits
      {good.substr(2), false},  // 15 bytes
      {good + "00", false},     // 17 bytes
      {"0011223344556677 8899aabbccddeeff", false},
      {"g0112233445566778899aabbccddeeff", false},
      {"../../../../../../etc/passwd0000", false},
      {"0x112233445566778899aabbccddeeff", false},
  };
  for (const auto& c : cases) {
    auto r = parseTransferID(c.text);
    EXPECT_EQ(r.ok(), c.ok) << "'" << c.text << "'";
    if (!r) {
      EXPECT_EQ(r.error().text, "bad transfer_id");
    }
  }
}

// A chunk is one 0x02 type byte, the 16 ID bytes, then the data, so "abc" gives 1 + 16 + 3 = 20
// bytes. Byte 1 is the ID's first byte 0x00 and byte 16 its last byte 0xff.
TEST(TransferID, WrapFileChunkLayout) {
  std::string id = "00112233445566778899aabbccddeeff";
  auto chunk = nv::wrapFileChunk(id, "abc");
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->size(), 20u);
  EXPECT_EQ(static_cast<uint8_t>((*chunk)[0]), 0x02);
  EXPECT_EQ(static_cast<uint8_t>((*chunk)[1]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>((*chunk)[16]), 0xff);
  EXPECT_EQ(chunk->substr(17), "abc");

  // An empty payload still carries the 17-byte header.
  auto empty = nv::wrapFileChunk(id, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 17u);

  auto bad = nv::wrapFileChunk("xyz", "abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "bad transfer_id");
}

// The rows show that only the part after the last slash, backslash or drive colon is kept, and
// each run of other characters becomes one underscore. Leading dots and underscores are dropped,
// and a result with nothing usable left becomes dosya.bin. The Turkish letters in the table pass
// through, while other non-ASCII letters and invalid or overlong UTF-8 are replaced.
TEST(SanitizeFileName, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"C:\\Users\\x\\Belgeler\\Rapor (son).pdf", "Rapor _son_.pdf"},
      {"../.profile", "profile"},
      {"résumé.txt", "r_sum_.txt"},
      {"...", "dosya.bin"},
      {"", "dosya.bin"},
      {" . _ .. __ ", "dosya.bin"},
      {"€€€", "dosya.bin"},
      {"()[]{}", "dosya.bin"},
      {"a/b\\c.txt", "c.txt"},
      {"dir/", "dir"},
      {"dir\\\\", "dir"},
      {"///", "dosya.bin"},
      {"C:", "dosya.bin"},
      {"C:\\", "dosya.bin"},
      {"C:rapor.txt", "rapor.txt"},
      {"\\\\server\\share", "dosya.bin"},
      {"\\\\server\\share\\", "dosya.bin"},
      {"//server/share/x.txt", "x.txt"},
      {"/etc/passwd", "passwd"},
      {"..", "dosya.bin"},
      {"İstanbul ğüşöçı ĞÜŞÖÇ.txt", "İstanbul ğüşöçı ĞÜŞÖÇ.txt"},
      {"rapor:b*c?d\"e<f>g|h.txt", "rapor_b_c_d_e_f_g_h.txt"},
      {"rapor  (1)  .pdf", "rapor  _1_  .pdf"},
      {std::string("a\0b.txt", 7), "a_b.txt"},
      {"x\xff\xfe.txt", "x_.txt"},      // invalid bytes: one run
      {"x\xc1\x81.txt", "x_.txt"},      // overlong "A"
      {"x\xed\xa0\x80.txt", "x_.txt"},  // encoded surrogate
      {"x\xc3.txt", "x_.txt"},          // cut sequence
      {"中文.txt", "txt"},
      {"-rf", "-rf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeFileName(c.in), c.out) << "'" << c.in << "'";
  }
}

// Checks only sequence lengths and continuation bytes, which is enough to catch a letter cut in
// half at the byte cap.
bool validUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte gives the length, e.g. 0xC5 >> 5 is 6, so a two-byte letter; a stray
    // continuation byte gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The cap is 180 bytes, moved back to the previous character start when byte 180 would split a
// letter.
TEST(SanitizeFileName, CapsAt180BytesOnACharacterBoundary) {
  // 200 ASCII bytes: the first 180 stay.
  std::string ascii(200, 'a');
  ascii[0] = 'b';
  EXPECT_EQ(sanitizeFileName(ascii), "b" + std::string(179, 'a'));

  // "x" + two-byte letters: byte 180 falls inside a letter, which is dropped
  // whole so the name stays valid UTF-8.
  std::string turkish = "x";
  while (turkish.size() < 200) turkish += "ş";
  std::string out = sanitizeFileName(turkish);
  // "x" puts every two-byte letter at an odd offset, so the letter starting at byte 179 would be
  // split and is dropped: 1 + 89 * 2 = 179 bytes.
  EXPECT_EQ(out.size(), 179u);
  EXPECT_TRUE(validUTF8(out));
  EXPECT_EQ(out, turkish.substr(0, 179));

  // An even boundary keeps the full 180 bytes.
  std::string even;
  while (even.size() < 200) even += "ğ";
  // 90 two-byte letters fill exactly 180 bytes.
  EXPECT_EQ(sanitizeFileName(even).size(), 180u);
}

// About 1.2 million bytes of repeated invalid-name characters must still end in the expected
// result, which also shows the last path part wins after a long prefix.
TEST(SanitizeFileName, LongHostileNamesStayLinearAndSafe) {
  // Millions of characters that a backtracking engine would recurse over.
  std::string hostile;
  for (int i = 0; i < 400000; ++i) hostile += "é(";
  hostile += "/../x";
  EXPECT_EQ(sanitizeFileName(hostile), "x");

  std::string runs;
  for (int i = 0; i < 300000; ++i) runs += "a€";
  std::string out = sanitizeFileName(runs);
  EXPECT_LE(out.size(), 180u);
  // Each "€" becomes one underscore between the ASCII letters, and the result is capped.
  EXPECT_EQ(out.substr(0, 6), "a_a_a_");

  std::string dots(1 << 20, '.');
  // Both path parts are only dots, so the default name comes back.
  EXPECT_EQ(sanitizeFileName(dots + "\\" + dots), "dosya.bin");
}

// No result may contain a slash, be "." or "..", or start with a dot.
TEST(SanitizeFileName, ResultNeverLeavesTheFolder) {
  const std::string names[] = {"../../x", "..\\..\\x", "/", ".", "a/..", "..\\", "x/.", "~/.ssh"};
  for (const auto& n : names) {
    std::string out = sanitizeFileName(n);
    EXPECT_EQ(out.find('/'), std::string::npos) << n;
    EXPECT_NE(out, ".") << n;
    EXPECT_NE(out, "..") << n;
    EXPECT_NE(out.front(), '.') << n;
  }
}

TEST(UniquePath, Candidates) {
  TempDir d;
  struct Case {
    std::string name, second, third;
  };
  // The counter goes before the last extension only, so "arşiv.tar.gz" becomes "arşiv.tar (2).gz".
  const Case cases[] = {
      {"rapor.pdf", "rapor (2).pdf", "rapor (3).pdf"},
      {"arşiv.tar.gz", "arşiv.tar (2).gz", "arşiv.tar (3).gz"},
      {"notlar", "notlar (2)", "notlar (3)"},
  };
  for (const auto& c : cases) {
    // A free name is returned as is; each file written then pushes the next call to the next
    // counter.
    EXPECT_EQ(nv::uniquePath(d.path(), c.name), d.path() / c.name);
    nvtest::writeFile(d / c.name, "x");
    EXPECT_EQ(nv::uniquePath(d.path(), c.name), d.path() / c.second);
    nvtest::writeFile(d / c.second, "x");
    EXPECT_EQ(nv::uniquePath(d.path(), c.name), d.path() / c.third);
  }
}

// A link whose target is missing still occupies the name, so the check does not follow links.
TEST(UniquePath, DanglingLinkCountsAsTaken) {
  TempDir d;
  std::filesystem::create_symlink(d / "nowhere", d / "a.txt");
  EXPECT_EQ(nv::uniquePath(d.path(), "a.txt"), d.path() / "a (2).txt");
}

// With the plain name and (2) through (999) all taken, the result is the whole name plus a dot and
// 8 lowercase hex digits, in the same folder.
TEST(UniquePath, PastNineHundredNinetyNineTakesARandomSuffix) {
  TempDir d;
  nvtest::writeFile(d / "r.pdf", "");
  for (int n = 2; n <= 999; ++n) nvtest::writeFile(d / ("r (" + std::to_string(n) + ").pdf"), "");
  auto p = nv::uniquePath(d.path(), "r.pdf");
  EXPECT_EQ(p.parent_path(), d.path());
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(r\.pdf\.[0-9a-f]{8})"))) << p;
}

// The incoming folder is under $HOME/Desktop and is created; a second call accepts the existing
// folder.
TEST(IncomingDir, DesktopFirst) {
  TempDir home;
  nvtest::ScopedEnv env("HOME", home.path().c_str());
  auto dir = nv::incomingDir();
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(*dir, home.path() / "Desktop" / "Norvanta-Incoming");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // Existing folder: same answer.
  auto again = nv::incomingDir();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dir);
}

// A plain file named Desktop makes the code use Downloads instead.
TEST(IncomingDir, FileInTheWayOfDesktopFallsBackToDownloads) {
  TempDir home;
  nvtest::ScopedEnv env("HOME", home.path().c_str());
  nvtest::writeFile(home / "Desktop", "not a folder");
  auto dir = nv::incomingDir();
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(*dir, home.path() / "Downloads" / "Norvanta-Incoming");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

// When both places are blocked, the error names the Desktop path and not Downloads.
TEST(IncomingDir, BothBlockedGivesTheDesktopError) {
  TempDir home;
  nvtest::ScopedEnv env("HOME", home.path().c_str());
  nvtest::writeFile(home / "Desktop", "x");
  nvtest::writeFile(home / "Downloads", "x");
  auto dir = nv::incomingDir();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().text.find((home.path() / "Desktop").string()), std::string::npos)
      << dir.error().text;
  EXPECT_EQ(dir.error().text.find("Downloads"), std::string::npos) << dir.error().text;
}

// HOME set to empty and HOME unset both fail with a message naming $HOME.
TEST(IncomingDir, EmptyHomeIsNamed) {
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    nvtest::ScopedEnv env("HOME", value);
    auto dir = nv::incomingDir();
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().text.find("$HOME"), std::string::npos) << dir.error().text;
  }
}

}  // namespace
