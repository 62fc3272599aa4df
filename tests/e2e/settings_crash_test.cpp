// A settings save cut short by a killed process never leaves a damaged file:
// the next start reads either the old or the new record, whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "config.h"
#include "support/tempdir.h"

namespace {

nv::config recordOf(const std::string& id, size_t pad) {
  nv::config c;
  c.InstallationID = id;
  c.APIBase = "http://127.0.0.1:1/api/" + std::string(pad, 'a');
  c.WSURL = "ws://127.0.0.1:1/ws";
  c.LastRemote = nv::lastRemote{"111-222-333", "123-456",     "pc",
                                "PC " + id,    "linux/amd64", "2026-12-15T10:00:00Z"};
  return c;
}

TEST(SettingsCrash, KilledSaveLeavesOldOrNewWholeRecord) {
  nvtest::TempDir tmp;
  nvtest::ScopedEnv cfg("XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str());
  nvtest::ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").c_str());
  ASSERT_TRUE(nv::saveConfig(recordOf("old", 10)));

  std::mt19937 rng(7);
  int sawNew = 0, sawOld = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves as fast as it can until killed; large records widen the window.
      for (int i = 0;; ++i) (void)nv::saveConfig(recordOf("new" + std::to_string(i), 200000));
    }
    usleep(std::uniform_int_distribution<int>(1000, 30000)(rng));
    kill(child, SIGKILL);
    int st = 0;
    waitpid(child, &st, 0);

    nv::config got = nv::loadConfig();
    ASSERT_TRUE(got.LastRemote) << "round " << round;
    if (got.InstallationID == "old") {
      ++sawOld;
      EXPECT_EQ(got.APIBase, recordOf("old", 10).APIBase);
    } else {
      ++sawNew;
      ASSERT_TRUE(got.InstallationID.starts_with("new")) << got.InstallationID;
      EXPECT_EQ(got.APIBase, recordOf("x", 200000).APIBase) << "round " << round;
      EXPECT_EQ(got.LastRemote->DisplayName, "PC " + got.InstallationID);
    }
    EXPECT_EQ(got.LastRemote->Password, "123-456");
  }
  EXPECT_GT(sawNew + sawOld, 0);
}

}  // namespace
