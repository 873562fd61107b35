#pragma once
// The time source of everything that counts time (retries, windows, sessions,
// log day changes). Production code uses SystemClock(); tests inject a fake.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace orvo {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;

  using steady_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // A clock that only moves forward, for elapsed times: a step of the wall
  // clock (time sync, resume) does not move it.
  virtual steady_point SteadyNow() const = 0;

  // Blocks on cv (lk held by the caller) until pred() holds, the clock reaches
  // deadline or st is stopped. Returns pred() at the end.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                         time_point deadline, std::stop_token st,
                         const std::function<bool()>& pred) const = 0;

  // The same on the steady clock: for intervals and deadlines of loops, which
  // a step of the wall clock must neither stretch nor cut short. The default
  // turns the deadline into a wall-clock one at the moment of the call.
  virtual bool WaitUntilSteady(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                               steady_point deadline, std::stop_token st,
                               const std::function<bool()>& pred) const;

  // Sleeps for d (on the steady clock) unless st is stopped first; returns
  // false when stopped.
  bool SleepFor(duration d, std::stop_token st) const;
};

// The process-wide real clock.
const Clock& SystemClock();

}  // namespace orvo
