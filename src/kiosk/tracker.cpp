/*
 * Keeps the steady-clock time of the last heartbeat and reports its age along with the uptime. A
 * POST stores the time, a GET reads it, and one mutex guards it between the two. The handlers hold
 * the tracker by reference, so it must outlive the routes.
 */
#include "kiosk/tracker.h"

#include "httpapi/guard.h"
#include "httpapi/json_io.h"

namespace orvo::kiosk {

namespace {
long long WholeSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();  // truncates toward zero
}
}  // namespace

void Tracker::beat() {
  std::lock_guard lk(mu_);
  lastBeat_ = clock_.SteadyNow();
}

json Tracker::status() const {
  std::lock_guard lk(mu_);
  // Read under the lock, as in beat(), so a stored beat is never later than now and its age never
  // negative.
  auto now = clock_.SteadyNow();
  json out = json::object();
  out["uptimeSec"] = WholeSeconds(now - start_);
  // Null until the first beat, which keeps "never seen" apart from an age of 0.
  out["lastSeenSec"] = lastBeat_ ? json(WholeSeconds(now - *lastBeat_)) : json(nullptr);
  return out;
}

void Register(http::Router& mux, Tracker& tracker) {
  mux.Handle("/kiosk/heartbeat", httpapi::JSONRoute(
                                     [&tracker](const http::Request& req, http::ResponseWriter& w) {
                                       if (req.method != "POST") return httpapi::MethodNotAllowed(w);
                                       tracker.beat();
                                       w.WriteHeader(204);
                                     },
                                     httpapi::kSmallJSONBody));
  mux.Handle("/kiosk/status", httpapi::Guard([&tracker](const http::Request& req, http::ResponseWriter& w) {
               if (req.method != "GET") return httpapi::MethodNotAllowed(w);
               httpapi::WriteJSON(w, 200, tracker.status());
             }));
}

}  // namespace orvo::kiosk
