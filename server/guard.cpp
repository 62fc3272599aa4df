/*
 * Throttles password guesses both per Public ID and per caller address. failed records a miss in
 * the address table, and in the ID table only for IDs that exist. Once an entry's recent failures
 * pass the free allowance, it gets an exponentially growing wait, and blocked reports the later of
 * the two waits. Recent failures decay after forgetAfter of quiet, while total keeps counting so
 * that every rotateAfter misses on an ID ask for a new password. prune bounds the address table at
 * maxAddresses, and mu_ guards both tables.
 */
#include "guard.h"

#include <algorithm>

namespace nvsvc {

attemptGuard::attemptGuard(guardConfig cfg, nowFn now) : cfg_(cfg), now_(std::move(now)) {}

// With freeFailures 3 and firstWait 1 s: failures 1 to 3 wait nothing, 4 waits 1 s, 5 waits 2 s
// and 6 waits 4 s, up to maxWait. Doubling stops once maxWait is reached, so large counts cannot
// overflow.
std::chrono::milliseconds attemptGuard::waitFor(int failures) const {
  int over = failures - cfg_.freeFailures - 1;
  if (over < 0) return std::chrono::milliseconds(0);
  auto w = cfg_.firstWait;
  for (int i = 0; i < over && w < cfg_.maxWait; ++i) w *= 2;
  return std::min(w, cfg_.maxWait);
}

void attemptGuard::decay(entry& e, clock::time_point now) const {
  // Recent failures reset only when the last miss is at least forgetAfter old and any wait has run
  // out; total is never reset.
  if (e.failures > 0 && now - e.last >= cfg_.forgetAfter && now >= e.until) e.failures = 0;
}

void attemptGuard::note(entry& e, clock::time_point now) {
  decay(e, now);
  ++e.failures;
  ++e.total;
  e.last = now;
  auto w = waitFor(e.failures);
  // until moves only when a wait applies.
  if (w.count() > 0) e.until = now + w;
}

std::optional<std::chrono::milliseconds> attemptGuard::blocked(const std::string& publicID,
                                                               const std::string& addr) {
  std::lock_guard lock(mu_);
  auto now = now_();
  clock::time_point until{};
  // A missing entry leaves until at its zero value, so with neither entry the result is nullopt.
  if (auto it = byID_.find(publicID); it != byID_.end()) until = std::max(until, it->second.until);
  if (auto it = byAddr_.find(addr); it != byAddr_.end()) until = std::max(until, it->second.until);
  if (until <= now) return std::nullopt;
  // Rounded up, so 0.4 ms left is reported as 1 ms and never as 0.
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

attemptGuard::verdict attemptGuard::failed(const std::string& publicID, const std::string& addr,
                                           bool knownID) {
  std::lock_guard lock(mu_);
  auto now = now_();
  verdict v;
  if (knownID) {
    auto& e = byID_[publicID];
    note(e, now);
    // total counts every miss on the ID: with rotateAfter 10, the 10th, 20th and 30th misses each
    // ask for rotation; 0 turns rotation off.
    if (cfg_.rotateAfter > 0 && e.total % cfg_.rotateAfter == 0) v.rotate = true;
  }
  // Pruning runs only when a new address meets a full table; known addresses are updated in place.
  if (byAddr_.size() >= cfg_.maxAddresses && !byAddr_.count(addr)) prune(now);
  note(byAddr_[addr], now);
  return v;
}

void attemptGuard::succeeded(const std::string& publicID) {
  std::lock_guard lock(mu_);
  // The total stays: rotation counts every failure the ID has seen. The
  // caller's address keeps its count, or a success on a host of one's own
  // would wipe the record of guesses at others.
  if (auto it = byID_.find(publicID); it != byID_.end()) {
    it->second.failures = 0;
    it->second.until = {};
  }
}

void attemptGuard::forgetPublicID(const std::string& publicID) {
  std::lock_guard lock(mu_);
  byID_.erase(publicID);
}

size_t attemptGuard::addressEntries() {
  std::lock_guard lock(mu_);
  return byAddr_.size();
}

// First drops addresses whose failures have decayed to zero, then evicts until the size is below
// maxAddresses, leaving room for the address about to be added.
void attemptGuard::prune(clock::time_point now) {
  for (auto it = byAddr_.begin(); it != byAddr_.end();) {
    decay(it->second, now);
    if (it->second.failures == 0) {
      it = byAddr_.erase(it);
    } else {
      ++it;
    }
  }
  // Still full: the entry idle for longest goes, so the table stays bounded.
  while (byAddr_.size() >= cfg_.maxAddresses && !byAddr_.empty()) {
    auto oldest = std::min_element(
        byAddr_.begin(), byAddr_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    byAddr_.erase(oldest);
  }
}

}  // namespace nvsvc
