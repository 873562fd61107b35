#include "core/clock.h"

namespace orvo {

bool Clock::SleepFor(duration d, std::stop_token st) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  WaitUntil(lk, cv, Now() + d, st, [] { return false; });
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
    if (remaining < duration::zero()) remaining = duration::zero();
    return cv.wait_for(lk, st, remaining, pred);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock kClock;
  return kClock;
}

}  // namespace orvo
