#pragma once
// Remembers the kiosk UI's last heartbeat; the supervisor reads its age and
// the agent's uptime to tell a frozen browser from a live one.

#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "net/router.h"

namespace orvo::kiosk {

class Tracker {
 public:
  explicit Tracker(const Clock& clock = SystemClock()) : clock_(clock), start_(clock.SteadyNow()) {}

  void beat();
  // {"lastSeenSec": int|null, "uptimeSec": int}
  json status() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  // Elapsed times come from the steady clock, so a step of the wall clock
  // neither freezes nor revives the kiosk in the supervisor's eyes.
  Clock::steady_point start_;
  std::optional<Clock::steady_point> lastBeat_;
};

// Registers the guarded /kiosk/heartbeat and /kiosk/status routes.
void Register(http::Router& mux, Tracker& tracker);

}  // namespace orvo::kiosk
