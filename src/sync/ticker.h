#pragma once
// A ticker on the injected clock's steady time: ticks at a fixed period from
// its start, whatever the work between two ticks takes and however the wall
// clock is set meanwhile; ticks missed while the caller was busy are dropped.

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/clock.h"

namespace orvo::sync {

class Ticker {
 public:
  Ticker(const Clock& clock, Clock::duration period)
      : clock_(clock),
        period_(std::chrono::duration_cast<Clock::steady_point::duration>(period)), next_(clock.SteadyNow() + period) {}

  // Waits for the next tick; false when st fired first.
  bool Wait(std::stop_token st) {
    std::unique_lock lk(mu_);
    clock_.WaitUntilSteady(lk, cv_, next_, st, [&] { return st.stop_requested(); });
    if (st.stop_requested()) return false;
    next_ += period_;
    if (auto now = clock_.SteadyNow(); next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  const Clock& clock_;
  const Clock::steady_point::duration period_;
  Clock::steady_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace orvo::sync
