/*
 * Tests of the attempt guard, each run against a fake clock so waits pass by moving a time point
 * instead of sleeping. small() shrinks every threshold: two free failures, a 10 s first wait that
 * doubles up to a 60 s cap, a rotation flag every 6 failures, records forgotten after 600 s of
 * quiet, and at most 3 addresses kept. The tests trace how failures count per Public ID and per
 * address, and what success, quiet time and eviction clear.
 */
#include "guard.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nvsvc::attemptGuard;
using nvsvc::guardConfig;

namespace {

// The lambda captures this, so the clock must outlive the guard holding fn(); each test declares
// clk before g for that reason.
struct fakeClock {
  attemptGuard::clock::time_point t{std::chrono::hours(1000)};
  attemptGuard::nowFn fn() {
    return [this] { return t; };
  }
};

guardConfig small() {
  guardConfig c;
  c.freeFailures = 2;
  c.firstWait = 10s;
  c.maxWait = 60s;
  c.rotateAfter = 6;
  c.forgetAfter = 600s;
  c.maxAddresses = 3;
  return c;
}

}  // namespace

TEST(AttemptGuard, FreeFailuresThenDoublingWaitsUpToTheCap) {
  fakeClock clk;
  attemptGuard g(small(), clk.fn());
  struct step {
    std::chrono::milliseconds expectWait;
  };
  // failures 1, 2 free; 3 → 10 s (2 free + first wait), then 20, 40, 60 (cap), 60.
  const std::chrono::milliseconds waits[] = {0ms, 10s, 20s, 40s, 60s, 60s};
  EXPECT_FALSE(g.blocked("123456789", "a"));
  // The first failure is free and does not ask for rotation.
  EXPECT_FALSE(g.failed("123456789", "a", true).rotate);
  // Each pass adds one failure, so the passes are failures 2 to 7; failure 6 would double 40 s to
  // 80 s, which the cap cuts to 60 s.
  for (auto w : waits) {
    (void)g.failed("123456789", "a", true);
    auto b = g.blocked("123456789", "a");
    if (w.count() == 0) {
      EXPECT_FALSE(b);
    } else {
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, w);
      // Reaching exactly the end of the wait unblocks, yet the next failure still doubles: a wait
      // that has passed does not reset the count.
      clk.t += w;  // the wait passes
      EXPECT_FALSE(g.blocked("123456789", "a"));
    }
  }
}

TEST(AttemptGuard, PublicIDAndAddressAreCountedApart) {
  fakeClock clk;
  attemptGuard g(small(), clk.fn());
  // Three addresses guess at one ID: the ID blocks for everyone.
  (void)g.failed("111111111", "a", true);
  (void)g.failed("111111111", "b", true);
  (void)g.failed("111111111", "c", true);
  // The ID has 3 failures, one past the 2 free ones, so it blocks even for a new address; each of
  // a, b and c has only 1 failure.
  EXPECT_TRUE(g.blocked("111111111", "d"));
  EXPECT_FALSE(g.blocked("222222222", "d"));
  // One address guesses at three IDs: the address blocks for every ID.
  (void)g.failed("333333333", "e", true);
  (void)g.failed("444444444", "e", true);
  (void)g.failed("555555555", "e", false);
  // Address e now has 3 failures, counting the one on an unknown ID, so it blocks for an ID it
  // never tried.
  EXPECT_TRUE(g.blocked("999999999", "e"));
  // Unknown IDs are not remembered (they count for the address only).
  EXPECT_FALSE(g.blocked("555555555", "f"));
}

TEST(AttemptGuard, RotationAtEveryMultipleOfTheThreshold) {
  fakeClock clk;
  attemptGuard g(small(), clk.fn());
  std::vector<int> rotatedAt;
  for (int i = 1; i <= 13; ++i) {
    // Spreading failures over three addresses and spacing them 61 s apart, just past the 60 s cap
    // and well under the 600 s forget time, keeps the ID's count growing without any wait in the
    // way.
    if (g.failed("123456789", "addr" + std::to_string(i % 3), true).rotate) rotatedAt.push_back(i);
    clk.t += 61s;
  }
  EXPECT_EQ(rotatedAt, (std::vector<int>{6, 12}));
}

TEST(AttemptGuard, SuccessClearsTheIDWaitButNotTheAddress) {
  fakeClock clk;
  attemptGuard g(small(), clk.fn());
  for (int i = 0; i < 3; ++i) (void)g.failed("123456789", "a", true);
  ASSERT_TRUE(g.blocked("123456789", "b"));
  // succeeded takes only the ID, so it can clear nothing kept per address.
  g.succeeded("123456789");
  EXPECT_FALSE(g.blocked("123456789", "b"));
  EXPECT_TRUE(g.blocked("123456789", "a"));  // the address's record stays
}

TEST(AttemptGuard, FailuresAreForgottenAfterQuietTime) {
  fakeClock clk;
  attemptGuard g(small(), clk.fn());
  for (int i = 0; i < 3; ++i) (void)g.failed("123456789", "a", true);
  // 601 s is past forgetAfter (600 s), so the three earlier failures no longer count.
  clk.t += 601s;
  (void)g.failed("123456789", "a", true);  // counts as the first again
  EXPECT_FALSE(g.blocked("123456789", "a"));
}

TEST(AttemptGuard, AddressTableStaysBounded) {
  fakeClock clk;
  attemptGuard g(small(), clk.fn());
  for (int i = 0; i < 50; ++i) {
    (void)g.failed("", "addr" + std::to_string(i), false);
    clk.t += 1s;
  }
  EXPECT_LE(g.addressEntries(), 3u);
  // The newest entry survives eviction.
  (void)g.failed("", "addr49", false);
  (void)g.failed("", "addr49", false);
  // Blocking needs 3 failures, so this passes only if addr49's first failure survived eviction.
  EXPECT_TRUE(g.blocked("", "addr49"));
}
