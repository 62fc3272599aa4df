/*
 * Tests loading and saving the settings file, with XDG_CONFIG_HOME and XDG_DATA_HOME pointed at a
 * fresh temporary folder so loadConfig and saveConfig only touch files under it. Missing,
 * malformed or oddly keyed files must fall back to defaults field by field. saveConfig must write
 * a fixed indented JSON layout with owner-only permissions and nothing else beside it. A
 * last-remote password must reach the disk only in protected form yet read back as plain text. The
 * last test covers the config folder falling back to $HOME/.config when XDG_CONFIG_HOME is unset.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config.h"
#include "protect.h"
#include "support/tempdir.h"

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // Declared before the ScopedEnv members, so the folder exists when their paths are built;
  // members are constructed in declaration order.
  nvtest::TempDir tmp;
  // The config home is tmp/cfg and the data home is tmp/data, and neither folder is created here,
  // so a test sees no settings file until it writes one.
  nvtest::ScopedEnv cfgHome{"XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str()};
  nvtest::ScopedEnv dataHome{"XDG_DATA_HOME", (tmp.path() / "data").c_str()};

  // Where the code under test is expected to place the settings: config home, then the app folder,
  // then config.json.
  std::filesystem::path file() const { return tmp.path() / "cfg" / "NorvantaRemote" / "config.json"; }
  // Creates the folders first because the fixture's cfg folder does not exist yet; the text is
  // written as given, so tests can plant broken JSON.
  void writeRaw(const std::string& s) {
    std::filesystem::create_directories(file().parent_path());
    nvtest::writeFile(file(), s);
  }
};

// Keeps only the permission bits, e.g. a regular file with st_mode 0100600 gives 0600; the stat
// result is not checked, so a missing path reads as 0 from the zeroed struct.
int modeOf(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// With no settings file, loading gives defaults and must not create the file as a side effect.
TEST_F(ConfigTest, NoFileGivesDefaultsAndWritesNothing) {
  nv::config c = nv::loadConfig();
  EXPECT_EQ(c.InstallationID, "");
  EXPECT_EQ(c.APIBase, nv::defaultAPIBase());
  EXPECT_EQ(c.WSURL, nv::defaultWSURL());
  EXPECT_FALSE(c.LastRemote);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The defaults are checked only by scheme and path suffix, not by host.
  EXPECT_TRUE(nv::defaultAPIBase().starts_with("https://") && nv::defaultAPIBase().ends_with("/api"));
  EXPECT_TRUE(nv::defaultWSURL().starts_with("wss://") && nv::defaultWSURL().ends_with("/ws"));
}

// Each case writes a file, loads it and compares the four fields; nullptr in api or ws means the
// default is expected. Empty or wrong-typed values fall back per field, while the other fields
// keep their values. Non-object input gives all defaults. Keys match regardless of case, but an
// exact-case key beats another spelling. Unknown keys are ignored, and last_remote counts only
// when it is an object.
TEST_F(ConfigTest, LenientReadingTable) {
  struct Case {
    const char* name;
    const char* file;
    const char* inst;
    const char* api;  // nullptr: default
    const char* ws;   // nullptr: default
    bool hasLast;
  } cases[] = {
      {"empty api_base", R"({"installation_id":"i1","api_base":"","ws_url":"ws://x/ws"})", "i1",
       nullptr, "ws://x/ws", false},
      {"wrong type keeps others", R"({"installation_id":"i2","api_base":"http://a/api","ws_url":5})",
       "i2", "http://a/api", nullptr, false},
      {"not json", "this is not json", "", nullptr, nullptr, false},
      {"array", "[1,2]", "", nullptr, nullptr, false},
      {"null last_remote", R"({"installation_id":"i3","last_remote":null})", "i3", nullptr, nullptr,
       false},
      {"capital keys", R"({"INSTALLATION_ID":"i4","Api_Base":"http://b/api","WS_URL":"ws://b/ws"})",
       "i4", "http://b/api", "ws://b/ws", false},
      {"exact key wins", R"({"API_BASE":"http://upper","api_base":"http://exact"})", "",
       "http://exact", nullptr, false},
      {"unknown keys ignored", R"({"installation_id":"i5","extra":{"a":1},"last_remote":{"public_id":"111-222-333"}})",
       "i5", nullptr, nullptr, true},
      {"last_remote of wrong type", R"({"last_remote":"x"})", "", nullptr, nullptr, false},
  };
  // Every round overwrites the same file, so no case depends on the one before it.
  for (const auto& c : cases) {
    writeRaw(c.file);
    nv::config got = nv::loadConfig();
    EXPECT_EQ(got.InstallationID, c.inst) << c.name;
    EXPECT_EQ(got.APIBase, c.api ? c.api : nv::defaultAPIBase()) << c.name;
    EXPECT_EQ(got.WSURL, c.ws ? c.ws : nv::defaultWSURL()) << c.name;
    EXPECT_EQ(got.LastRemote.has_value(), c.hasLast) << c.name;
  }
}

// The expected text fixes key order, two-space indent and no trailing newline, and an unset
// LastRemote leaves its key out entirely.
TEST_F(ConfigTest, SaveWritesExactFormAndModes) {
  nv::config c;
  c.InstallationID = "inst";
  c.APIBase = "http://127.0.0.1:1/api";
  c.WSURL = "ws://127.0.0.1:1/ws";
  ASSERT_TRUE(nv::saveConfig(c));
  EXPECT_EQ(nvtest::readFile(file()),
            "{\n  \"installation_id\": \"inst\",\n  \"api_base\": \"http://127.0.0.1:1/api\",\n"
            "  \"ws_url\": \"ws://127.0.0.1:1/ws\"\n}");
  // The file is readable by its owner only, while the app folder gets 0755.
  EXPECT_EQ(modeOf(file()), 0600);
  EXPECT_EQ(modeOf(file().parent_path()), 0755);
  // No temporary file is left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(file().parent_path())) {
    (void)e;
    ++entries;
  }
  // One entry means only config.json is in the folder after the save.
  EXPECT_EQ(entries, 1);
}

// The password must be stored protected, while display name, time and password all read back
// unchanged.
TEST_F(ConfigTest, LastRemoteRoundTripsWithProtectedPassword) {
  nv::config c;
  c.InstallationID = "";
  c.APIBase = "a";
  c.WSURL = "w";
  c.LastRemote = nv::lastRemote{"123-456-789", "123-456", "pc", "Ofis PC", "linux/amd64",
                                "2025-03-01T14:05:09+03:00"};
  ASSERT_TRUE(nv::saveConfig(c));
  std::string raw = nvtest::readFile(file());
  // The plain password followed by a quote would mean it was written as a JSON string in the
  // clear.
  EXPECT_EQ(raw.find("123-456\""), std::string::npos) << "password stored in the clear";
  // The protected password sits right after public_id with the nvp1: prefix, at four-space indent
  // inside the nested object.
  auto pos = raw.find("\"last_remote\": {\n    \"public_id\": \"123-456-789\",\n    \"password\": \"nvp1:");
  EXPECT_NE(pos, std::string::npos) << raw;
  EXPECT_NE(raw.find("\"connected_at\": \"2025-03-01T14:05:09+03:00\"\n  }\n}"), std::string::npos);
  // The nested form also ends without a newline.
  EXPECT_NE(raw.back(), '\n');

  nv::config back = nv::loadConfig();
  ASSERT_TRUE(back.LastRemote);
  EXPECT_EQ(back.LastRemote->Password, "123-456");
  EXPECT_EQ(back.LastRemote->DisplayName, "Ofis PC");
  EXPECT_EQ(back.LastRemote->ConnectedAt, "2025-03-01T14:05:09+03:00");
}

// A plain password already in the file is accepted on load, and the next save writes it in
// protected form; loading again still yields the plain text.
TEST_F(ConfigTest, PlainPasswordReadAndReprotectedOnSave) {
  writeRaw(R"({"last_remote":{"public_id":"111-222-333","password":"654-321"}})");
  nv::config c = nv::loadConfig();
  ASSERT_TRUE(c.LastRemote);
  EXPECT_EQ(c.LastRemote->Password, "654-321");
  ASSERT_TRUE(nv::saveConfig(c));
  std::string raw = nvtest::readFile(file());
  EXPECT_EQ(raw.find("654-321"), std::string::npos);
  EXPECT_EQ(nv::loadConfig().LastRemote->Password, "654-321");
}

// A protected value carries the prefix that isProtected recognises and opens only while the key in
// secretKeyDir is present.
TEST_F(ConfigTest, ProtectedValueOfAnotherUserReadsEmpty) {
  auto prot = nv::protectSecret("111-111");
  ASSERT_TRUE(prot);
  EXPECT_TRUE(nv::isProtected(*prot));
  EXPECT_EQ(nv::unprotectSecret(*prot), "111-111");
  // Another user's key: the value cannot be opened and reads as empty.
  std::filesystem::remove_all(nv::secretKeyDir());
  EXPECT_EQ(nv::unprotectSecret(*prot), "");
  // A broken payload after the prefix and an empty input both read as empty instead of reporting
  // an error.
  EXPECT_EQ(nv::unprotectSecret("nvp1:!!!notbase64"), "");
  EXPECT_EQ(nv::unprotectSecret(""), "");
  // An empty secret protects to an empty string, not a prefixed value.
  EXPECT_EQ(nv::protectSecret("")->size(), 0u);
}

// Truncated JSON loads as defaults, and the next saveConfig overwrites it with a file that reads
// back.
TEST_F(ConfigTest, DamagedFileIsReplacedByNextSave) {
  writeRaw("{\"installation_id\": \"x\", ");
  nv::config c = nv::loadConfig();
  EXPECT_EQ(c.InstallationID, "");
  c.InstallationID = "new";
  ASSERT_TRUE(nv::saveConfig(c));
  EXPECT_EQ(nv::loadConfig().InstallationID, "new");
}

// Bytes 0xFF 0xFE are not valid UTF-8, so encoding fails, saveConfig returns false and the earlier
// file stays as it was.
TEST_F(ConfigTest, InvalidUtf8FailsEncodingAndLeavesFileUntouched) {
  writeRaw(R"({"installation_id":"keep"})");
  nv::config c;
  c.InstallationID = std::string("\xff\xfe", 2);
  EXPECT_FALSE(nv::saveConfig(c));
  EXPECT_EQ(nv::loadConfig().InstallationID, "keep");
}

// With XDG_CONFIG_HOME unset, mustConfigDir uses $HOME/.config plus the app folder and creates
// that folder.
TEST(ConfigDir, FallsBackToHomeThenWorkingFolder) {
  nvtest::TempDir tmp;
  {
    nvtest::ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    nvtest::ScopedEnv h("HOME", tmp.path().c_str());
    EXPECT_EQ(nv::mustConfigDir(), tmp.path() / ".config" / "NorvantaRemote");
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / ".config" / "NorvantaRemote"));
  }
}

}  // namespace
