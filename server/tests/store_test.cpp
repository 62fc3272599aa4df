/*
 * Tests of the SQLite store, run on in-memory databases plus one file database that is reopened,
 * and of the secret helpers. hashOf and openMem turn a failed call into a gtest failure so the
 * tests can work with plain values. The store tests follow a host's life: registration, a Public
 * ID, sessions on it, replacement, password rotation, expiry and a restart. The secret tests check
 * formats, password checking and how evenly digits are drawn.
 */
#include "store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "secrets.h"
#include "support/tempdir.h"

using nvsvc::store;

namespace {

nvsvc::passwordHash hashOf(const std::string& pw) {
  auto h = nvsvc::hashPassword(pw, 1000);
  EXPECT_TRUE(h.ok());
  return *h;
}

std::unique_ptr<store> openMem() {
  auto s = store::open(":memory:");
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text);
  return std::move(*s);
}

}  // namespace

TEST(Store, RegisterKeepsKnownIDsAndStoresHostileTextLiterally) {
  auto s = openMem();
  // SQL in the input is stored as plain text, since every statement binds its parameters.
  const std::string evil = "x'); DROP TABLE installations; --";
  auto a = s->registerInstallation("", evil, "linux/amd64");
  ASSERT_TRUE(a.ok());
  // A new installation ID is 32 characters, the same length randomHex128 produces below.
  EXPECT_EQ(a->size(), 32u);
  auto again = s->registerInstallation(*a, "pc", "linux/amd64");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *a);
  // A well-formed ID the store has never issued is not adopted; a fresh one comes back.
  auto unknown = s->registerInstallation("0123456789abcdef0123456789abcdef", "pc", "x");
  ASSERT_TRUE(unknown.ok());
  EXPECT_NE(*unknown, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(*s->installationKnown(*a));

  auto h = s->putHost(*a, evil, hashOf("123456"));
  ASSERT_TRUE(h.ok());
  auto rec = s->hostByPublicID(h->publicID);
  ASSERT_TRUE(rec.ok() && rec->has_value());
  EXPECT_EQ((*rec)->displayName, evil);
  // The hostname is "pc" from the second registration, so registering a known ID again updates its
  // details.
  EXPECT_EQ((*rec)->hostname, "pc");
}

TEST(Store, NewHostReplacesThePreviousIDAndEndsItsSessions) {
  auto s = openMem();
  auto host = *s->registerInstallation("", "h", "linux/amd64");
  auto viewer = *s->registerInstallation("", "v", "linux/amd64");
  auto pass = hashOf("111111");
  auto first = s->putHost(host, "H", pass);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->replaced);
  // A Public ID has 9 characters and never starts with '0'.
  EXPECT_EQ(first->publicID.size(), 9u);
  EXPECT_NE(first->publicID[0], '0');
  auto sid = s->createSession(first->publicID, pass.hash, viewer);
  ASSERT_TRUE(sid.ok());
  ASSERT_FALSE(sid->empty());

  auto second = s->putHost(host, "H", hashOf("222222"));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->replaced);
  EXPECT_EQ(*second->replaced, first->publicID);
  // The replaced Public ID can no longer be looked up.
  EXPECT_FALSE(s->hostByPublicID(first->publicID)->has_value());
  auto rec = s->session(*sid);
  ASSERT_TRUE(rec.ok() && rec->has_value());
  EXPECT_NE((*rec)->endedAt, 0);
  EXPECT_EQ((*rec)->endReason, "host_replaced");

  auto dropped = s->dropHostOf(host, "host_stopped");
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(**dropped, second->publicID);
  // Dropping again when no host is left gives nullopt, not an error.
  EXPECT_FALSE(s->dropHostOf(host, "host_stopped")->has_value());
}

TEST(Store, SessionsNeedTheCurrentPasswordAndSupersedeUnjoinedOnes) {
  auto s = openMem();
  auto host = *s->registerInstallation("", "h", "x");
  auto viewer = *s->registerInstallation("", "v", "x");
  auto pass = hashOf("123456");
  auto pid = s->putHost(host, "H", pass)->publicID;

  auto a = *s->createSession(pid, pass.hash, viewer);
  auto b = *s->createSession(pid, pass.hash, viewer);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  // a ends because no viewer had joined it when b was created.
  EXPECT_EQ((*s->session(a))->endReason, "superseded");

  // A joined session is not superseded.
  ASSERT_TRUE(s->markJoined(b).ok());
  // With b joined, creating c ends neither b nor c.
  auto c = *s->createSession(pid, pass.hash, viewer);
  EXPECT_EQ((*s->session(b))->endedAt, 0);
  EXPECT_EQ((*s->session(c))->endedAt, 0);

  // After a rotation the old hash no longer opens sessions.
  ASSERT_TRUE(s->setPassword(pid, hashOf("654321")).ok());
  // A stale hash gives empty text, not an error.
  EXPECT_TRUE(s->createSession(pid, pass.hash, viewer)->empty());

  EXPECT_TRUE(*s->endSession(b, "viewer_exit"));
  // Only the first end counts; the second returns false and keeps the first reason.
  EXPECT_FALSE(*s->endSession(b, "viewer_exit"));
  EXPECT_EQ((*s->session(b))->endReason, "viewer_exit");
  EXPECT_FALSE(s->session("nope")->has_value());
}

TEST(Store, ExpireEndsOnlyUnjoinedSessionsOlderThanTheLimit) {
  auto s = openMem();
  auto host = *s->registerInstallation("", "h", "x");
  auto viewer = *s->registerInstallation("", "v", "x");
  auto pass = hashOf("123456");
  auto pid = s->putHost(host, "H", pass)->publicID;
  auto a = *s->createSession(pid, pass.hash, viewer);
  EXPECT_TRUE(s->expireUnjoined(3600)->empty());
  // A max age of -1 makes even a session created this second too old, whereas 3600 ended nothing.
  auto gone = s->expireUnjoined(-1);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, std::vector<std::string>{a});
  EXPECT_EQ((*s->session(a))->endReason, "expired");
}

TEST(Store, ReopeningAFileEndsWhatTheRelayCarried) {
  nvtest::TempDir dir;
  auto path = (dir / "svc.db").string();
  std::string host, pid, sid;
  {
    auto s = store::open(path);
    ASSERT_TRUE(s.ok()) << s.error().text;
    host = *(*s)->registerInstallation("", "h", "x");
    auto viewer = *(*s)->registerInstallation("", "v", "x");
    auto pass = hashOf("123456");
    pid = (*s)->putHost(host, "H", pass)->publicID;
    // The first store is destroyed when this block ends, closing the file before it is opened
    // again.
    sid = *(*s)->createSession(pid, pass.hash, viewer);
  }
  auto s = store::open(path);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_TRUE(*(*s)->installationKnown(host));
  // Opening again keeps installations but drops hosts and ends their sessions.
  EXPECT_FALSE((*s)->hostByPublicID(pid)->has_value());
  EXPECT_EQ((*(*s)->session(sid))->endReason, "service_restart");
}

TEST(Secrets, FormatsAndPasswordCheck) {
  for (int i = 0; i < 200; ++i) {
    auto pid = *nvsvc::newPublicID();
    ASSERT_EQ(pid.size(), 9u);
    ASSERT_NE(pid[0], '0');
    auto pw = *nvsvc::newSessionPassword();
    ASSERT_EQ(pw.size(), 6u);
    // Public IDs and passwords are digits only.
    for (char c : pid + pw) ASSERT_TRUE(c >= '0' && c <= '9');
    auto id = *nvsvc::randomHex128();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto h = hashOf("042917");
  EXPECT_TRUE(nvsvc::checkPassword("042917", h));
  EXPECT_FALSE(nvsvc::checkPassword("042918", h));
  EXPECT_FALSE(nvsvc::checkPassword("", h));
  // The hash does not contain the password, and because each hash gets its own salt, the same
  // password hashes differently each time.
  EXPECT_EQ(h.hash.find("042917"), std::string::npos);
  auto h2 = hashOf("042917");
  EXPECT_NE(h.salt, h2.salt);
  EXPECT_NE(h.hash, h2.hash);
}

TEST(Secrets, DigitsAreEvenlySpread) {
  // 20,000 draws of 0..9: each count within 5 standard deviations of 2,000.
  int counts[10] = {};
  for (int i = 0; i < 20000; ++i) counts[*nvsvc::randomBelow(10)]++;
  for (int c : counts) {
    // 42 is about the standard deviation sqrt(20000 × 0.1 × 0.9) ≈ 42.4, so each count must lie
    // strictly between 1790 and 2210.
    EXPECT_GT(c, 2000 - 5 * 42);
    EXPECT_LT(c, 2000 + 5 * 42);
  }
}
