#pragma once
// Keeps a fault that lasts (a full disk, a folder that is away) from writing
// the same log line every second: one record per kind and period, with the
// number of records left out since the last one.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace orvo {

class LogThrottle {
 public:
  explicit LogThrottle(const Clock& clock = SystemClock(),
                       std::chrono::seconds period = std::chrono::minutes(1))
      : clock_(clock), period_(period) {}

  // True for the first call of a kind and then once per period; suppressed
  // (when given) gets the number of calls of the kind left out before this one.
  bool Allow(std::string_view kind, long* suppressed = nullptr) {
    std::lock_guard lk(mu_);
    auto now = clock_.SteadyNow();
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), State{}).first;
    State& s = it->second;
    if (s.logged && now - s.last < period_) {
      ++s.left;
      return false;
    }
    if (suppressed) *suppressed = s.left;
    s = State{true, now, 0};
    return true;
  }

  // Forgets the kind: the next fault of it is logged at once.
  void Reset(std::string_view kind) {
    std::lock_guard lk(mu_);
    if (auto it = kinds_.find(kind); it != kinds_.end()) kinds_.erase(it);
  }

 private:
  struct State {
    bool logged = false;
    Clock::steady_point last{};
    long left = 0;
  };
  const Clock& clock_;
  const std::chrono::seconds period_;
  std::mutex mu_;
  std::map<std::string, State, std::less<>> kinds_;
};

}  // namespace orvo
