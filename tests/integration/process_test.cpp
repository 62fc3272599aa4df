/*
 * Integration tests for the process helpers: hostname lookup with a fallback, the running
 * executable's path, and starting a detached program with given arguments and working directory.
 * They also cover how a missing program or directory is reported.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/process.h"
#include "support/process.h"
#include "support/tempdir.h"

TEST(Process, HostnameOrFallback) {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps the final zero, so buf stays terminated even if
  // the name is cut short. An empty result means hostnameOr must return the fallback.
  gethostname(buf, sizeof buf - 1);
  EXPECT_EQ(nv::hostnameOr("fallback"), buf[0] ? std::string(buf) : "fallback");
}

TEST(Process, SelfExePathIsThisTest) {
  auto p = nv::selfExePath();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ends_with("core_integration_test")) << *p;
}

TEST(Process, StartDetachedPassesArgumentsVerbatimInWorkDir) {
  nvtest::TempDir tmp;
  // Arguments a shell would split or expand must arrive unchanged.
  std::vector<std::string> args{"-c", "pwd > out.txt; for a in \"$@\"; do echo \"[$a]\" >> out.txt; done",
                                "sh", "a b", "$HOME", "\"q\"", "", ";rm -rf x"};
  ASSERT_TRUE(nv::startDetached("/bin/sh", args, tmp.path().string()));
  auto out = tmp / "out.txt";
  ASSERT_TRUE(nvtest::waitUntil(
      [&] { return nvtest::readFile(out).find(";rm -rf x]") != std::string::npos; },
      std::chrono::seconds(10)));
  EXPECT_EQ(nvtest::readFile(out),
            tmp.path().string() + "\n[a b]\n[$HOME]\n[\"q\"]\n[]\n[;rm -rf x]\n");
}

TEST(Process, StartDetachedReportsAMissingProgram) {
  nv::Status st = nv::startDetached("/nonexistent/prog", {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("/nonexistent/prog"), std::string::npos);
  nv::Status st2 = nv::startDetached("/bin/true", {}, "/nonexistent-dir");
  EXPECT_FALSE(st2);
}
