// Limits on wrong password guesses at connect, kept per Public ID and per
// caller address: a few free failures, then waits that double up to a cap;
// every `rotateAfter` failures on one Public ID its password must change.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace nvsvc {

struct guardConfig {
  int freeFailures = 5;
  std::chrono::milliseconds firstWait{15000};
  std::chrono::milliseconds maxWait{15 * 60 * 1000};
  int rotateAfter = 10;
  // Failures are forgotten after this long without a new one.
  std::chrono::milliseconds forgetAfter{30 * 60 * 1000};
  size_t maxAddresses = 100000;
};

class attemptGuard {
 public:
  using clock = std::chrono::steady_clock;
  using nowFn = std::function<clock::time_point()>;

  explicit attemptGuard(
      guardConfig cfg, nowFn now = [] { return clock::now(); });

  // Before a password is checked: the wait left when either key is blocked.
  std::optional<std::chrono::milliseconds> blocked(const std::string& publicID,
                                                   const std::string& addr);

  struct verdict {
    bool rotate = false;  // the Public ID's password must be replaced now
  };
  // After a wrong guess. knownID: the Public ID names a sharing host (only
  // those are counted, so unknown IDs cannot grow the table).
  verdict failed(const std::string& publicID, const std::string& addr, bool knownID);
  void succeeded(const std::string& publicID);
  void forgetPublicID(const std::string& publicID);

  size_t addressEntries();

 private:
  struct entry {
    int failures = 0;
    int total = 0;  // failures since the Public ID was issued (for rotation)
    clock::time_point last{};
    clock::time_point until{};
  };
  std::chrono::milliseconds waitFor(int failures) const;
  void note(entry& e, clock::time_point now);
  void decay(entry& e, clock::time_point now) const;
  void prune(clock::time_point now);

  guardConfig cfg_;
  nowFn now_;
  std::mutex mu_;
  std::unordered_map<std::string, entry> byID_;
  std::unordered_map<std::string, entry> byAddr_;
};

}  // namespace nvsvc
