/*
 * Waits end on a predicate, a deadline or a stop request, and the real clock measures them on the
 * steady clock. The base WaitUntilSteady converts its deadline and hands it to WaitUntil, so a
 * clock that overrides just the latter still gets working steady waits and SleepFor.
 */
#include "core/clock.h"

namespace orvo {

bool Clock::WaitUntilSteady(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                            steady_point deadline, std::stop_token st,
                            const std::function<bool()>& pred) const {
  return WaitUntil(lk, cv, Now() + std::chrono::duration_cast<duration>(deadline - SteadyNow()), st,
                   pred);
}

bool Clock::SleepFor(duration d, std::stop_token st) const {
  // Mutex and condition variable are local, so no one can notify them; with a predicate that stays
  // false, the deadline or st ends the wait.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  WaitUntilSteady(lk, cv, SteadyNow() + std::chrono::duration_cast<steady_point::duration>(d), st,
                  [] { return false; });
  return !st.stop_requested();
}

namespace {

class RealClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
  steady_point SteadyNow() const override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                 time_point deadline, std::stop_token st,
                 const std::function<bool()>& pred) const override {
    // Waiting on the steady clock keeps a wall-clock jump from stretching the wait.
    auto remaining = deadline - Now();
    // A deadline in the past becomes a zero wait, which still evaluates pred and returns its
    // value.
    if (remaining < duration::zero()) remaining = duration::zero();
    return cv.wait_for(lk, st, remaining, pred);
  }

  bool WaitUntilSteady(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                       steady_point deadline, std::stop_token st,
                       const std::function<bool()>& pred) const override {
    return cv.wait_until(lk, st, deadline, pred);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock kClock;
  return kClock;
}

}  // namespace orvo
