#pragma once
// A clock that moves only when a test advances it. Waiters re-check their
// condition every millisecond of real time, so an Advance never gets lost.

#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace orvo::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = time_point(std::chrono::seconds(1'740'816'930)))
      : now_(start.time_since_epoch().count()) {}

  time_point Now() const override { return time_point(duration(now_.load())); }
  void Set(time_point t) { now_.store(t.time_since_epoch().count()); }
  void Advance(duration d) { now_.fetch_add(d.count()); }

  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                 time_point deadline, std::stop_token st,
                 const std::function<bool()>& pred) const override {
    while (!pred()) {
      if (st.stop_requested() || Now() >= deadline) return pred();
      cv.wait_for(lk, st, std::chrono::milliseconds(1), pred);
    }
    return true;
  }

 private:
  std::atomic<duration::rep> now_;
};

}  // namespace orvo::testing
