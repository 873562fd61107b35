#pragma once
// A clock that moves only when a test advances it. Waiters re-check their
// condition every millisecond of real time, so an Advance never gets lost,
// and the clock knows who sleeps on it: after an Advance, WaitForSleepers
// tells the test when every waiter has seen the new time and gone back to
// sleep, so "advance, then expect nothing" needs no real sleep.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.h"

namespace orvo::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = time_point(std::chrono::seconds(1'740'816'930)))
      : now_(start.time_since_epoch().count()) {}

  time_point Now() const override { return time_point(duration(now_.load())); }
  steady_point SteadyNow() const override { return steady_point(steady_point::duration(steady_.load())); }
  // Steps the wall clock only, as a time sync does.
  void Set(time_point t) {
    now_.store(t.time_since_epoch().count());
    ++epoch_;
  }
  // Lets time pass: both clocks move.
  void Advance(duration d) {
    now_.fetch_add(d.count());
    steady_.fetch_add(std::chrono::duration_cast<steady_point::duration>(d).count());
    ++epoch_;
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                 time_point deadline, std::stop_token st,
                 const std::function<bool()>& pred) const override {
    return waitFor(lk, cv, [&] { return Now() >= deadline; }, st, pred);
  }
  bool WaitUntilSteady(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                       steady_point deadline, std::stop_token st,
                       const std::function<bool()>& pred) const override {
    return waitFor(lk, cv, [&] { return SteadyNow() >= deadline; }, st, pred);
  }

 private:
  template <typename Reached>
  bool waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, Reached reached,
               std::stop_token st, const std::function<bool()>& pred) const {
    auto id = std::this_thread::get_id();
    while (!pred()) {
      // The time this waiter has seen, read before it looks at the deadline.
      uint64_t seen = epoch_.load();
      if (st.stop_requested() || reached()) break;
      {
        std::lock_guard g(sleepersMu_);
        sleepers_[id] = seen;
      }
      cv.wait_for(lk, st, std::chrono::milliseconds(1), pred);
    }
    std::lock_guard g(sleepersMu_);
    sleepers_.erase(id);
    return pred();
  }

 public:
  // Waiters asleep on the clock, whatever time they have seen.
  size_t Sleepers() const {
    std::lock_guard g(sleepersMu_);
    return sleepers_.size();
  }

  // Blocks until at least n waiters sleep with the clock's current time in
  // view (none has anything left to do at this time); false after timeout.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard g(sleepersMu_);
        size_t current = 0;
        for (const auto& [id, seen] : sleepers_) current += seen == epoch_.load() ? 1 : 0;
        if (current >= n) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  std::atomic<duration::rep> now_;
  std::atomic<steady_point::duration::rep> steady_{0};
  std::atomic<uint64_t> epoch_{0};
  mutable std::mutex sleepersMu_;
  mutable std::map<std::thread::id, uint64_t> sleepers_;
};

}  // namespace orvo::testing
