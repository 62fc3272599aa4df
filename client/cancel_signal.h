// A one-shot cancellation event: given once, waited for, asked about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "result.h"

namespace nv {

class cancelSignal {
 public:
  // Idempotent; wakes every waiter.
  void give() {
    {
      std::lock_guard lk(mu_);
      given_ = true;
    }
    cv_.notify_all();
  }

  bool given() const {
    std::lock_guard lk(mu_);
    return given_;
  }

  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return given_; });
  }

  // Also returns when st asks to stop, so an owner can end a waiting task.
  bool wait(std::stop_token st) const {
    std::unique_lock lk(mu_);
    return cv_.wait(lk, st, [&] { return given_; });
  }

  // True when given before the time point.
  template <class Clock, class Dur>
  bool waitUntil(const std::chrono::time_point<Clock, Dur>& tp) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, tp, [&] { return given_; });
  }

  template <class Rep, class Period>
  bool waitFor(const std::chrono::duration<Rep, Period>& d) const {
    return waitUntil(std::chrono::steady_clock::now() + d);
  }

  // What a cancelled operation returns; nobody shows it.
  static Error error() { return makeError("context canceled"); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool given_ = false;
};

}  // namespace nv
