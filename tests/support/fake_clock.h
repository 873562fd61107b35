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
  steady_point SteadyNow() const override { return steady_point(steady_point::duration(steady_.load())); }
  // Steps the wall clock only, as a time sync does.
  void Set(time_point t) { now_.store(t.time_since_epoch().count()); }
  // Lets time pass: both clocks move.
  void Advance(duration d) {
    now_.fetch_add(d.count());
    steady_.fetch_add(std::chrono::duration_cast<steady_point::duration>(d).count());
  }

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
  std::atomic<steady_point::duration::rep> steady_{0};
};

}  // namespace orvo::testing
