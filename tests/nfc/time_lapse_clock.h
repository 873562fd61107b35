#pragma once
// A clock that runs ten times faster than real time, for tests against the
// real smart-card service: the loop's pauses (polls, debounce, feedback,
// back-off) pass quickly while pcscd and the virtual card run in real time.

#include "core/clock.h"

namespace orvo::nfc::testing {

class TimeLapseClock final : public Clock {
 public:
  static constexpr int kSpeed = 10;

  time_point Now() const override { return start_ + lapsed(); }
  steady_point SteadyNow() const override { return steady_point(lapsed()); }

  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                 time_point deadline, std::stop_token st,
                 const std::function<bool()>& pred) const override {
    auto remaining = (deadline - Now()) / kSpeed;
    if (remaining < duration::zero()) remaining = duration::zero();
    return cv.wait_for(lk, st, remaining, pred);
  }

 private:
  duration lapsed() const {
    return std::chrono::duration_cast<duration>((std::chrono::steady_clock::now() - real_) *
                                                kSpeed);
  }

  time_point start_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point real_ = std::chrono::steady_clock::now();
};

}  // namespace orvo::nfc::testing
