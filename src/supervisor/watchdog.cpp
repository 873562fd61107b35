/*
 * Runs a periodic check that escalates from restarting the service, through starting the browser,
 * to rebooting the machine. Run paces the ticks; a good tick clears the counters and goes on to
 * the heartbeat check, a bad one raises the failure count and tries the repairs in order, stopping
 * as soon as one helps. Counters and restart times live in the object without a lock, so the
 * methods belong on one thread. The reboot step also consults the state file, which outlives the
 * process.
 */
#include "supervisor/watchdog.h"

#include <algorithm>
#include <iterator>

#include "core/logx.h"
#include "supervisor/actions.h"
#include "supervisor/reboot_state.h"

namespace orvo::supervisor {

namespace {

using namespace std::chrono_literals;

const logx::Logger kLog("watchdog");

}  // namespace

// The clock is held by reference and must outlive the watchdog.
Watchdog::Watchdog(Options options, Operations ops, const Clock& clock)
    : options_(std::move(options)), ops_(std::move(ops)), clock_(clock) {}

void Watchdog::Run(std::stop_token st) {
  kLog.Info("Orvo Local watchdog started");
  if (!clock_.SleepFor(kStartWait, st)) return;
  // At least 1 ms, because the catch-up below divides by the interval.
  auto interval = std::max<Clock::steady_point::duration>(options_.checkInterval, 1ms);
  auto next = clock_.SteadyNow();
  while (!st.stop_requested()) {
    tick();
    // The next tick in phase with the first; those missed while this one ran
    // are dropped.
    auto now = clock_.SteadyNow();
    next += interval;
    // With a 30 s interval, a tick due at 0 that ends at 75 s has next at 30; 45 / 30 + 1 = 2
    // intervals are added, giving 90.
    if (next <= now) next += ((now - next) / interval + 1) * interval;
    if (!clock_.SleepFor(next - now, st)) return;
  }
}

void Watchdog::tick() {
  Result<> health = ops_.checkHealth(options_.healthURL);
  bool edge = ops_.isEdgeRunning();
  if (health && edge) {
    // Clearing the restart count also starts the back-off afresh at the next outage.
    failures_ = 0;
    serviceRestarts_ = 0;
    checkKiosk();
    return;
  }
  ++failures_;
  logx::Meta meta = {{"count", failures_}, {"healthy", health.has_value()}, {"edge", edge}};
  if (!health) meta["healthError"] = health.error().message;
  kLog.Warn("Watchdog failure", meta);

  // A missing browser alone does not restart the service.
  if (!health && serviceRestartDue()) {
    ++serviceRestarts_;
    lastServiceRestart_ = clock_.SteadyNow();
    if (serviceRestarts_ > options_.maxServiceRestarts) {
      kLog.Info("Retrying service restart", {{"attempt", serviceRestarts_}});
    }
    ops_.restartService();
    if (!ops_.sleep(kAfterServiceRestart)) return;
    // A repair that worked leaves failures_ as it is; only a fully good tick clears it.
    if (ops_.checkHealth(options_.healthURL)) {
      if (!edge) startEdge();
      return;
    }
  }
  if (!edge) {
    startEdge();
    if (!ops_.sleep(kAfterEdgeStart)) return;
    if (ops_.isEdgeRunning() && ops_.checkHealth(options_.healthURL)) return;
  }
  // Reached only when no repair above ended the tick, and again on every such tick after the
  // threshold, so safeReboot has to do the limiting.
  if (failures_ >= kRebootAfterFailures) safeReboot(kRebootReason);
}

bool Watchdog::serviceRestartDue() const {
  // With maxServiceRestarts 3, the first three restarts are due at once; the fourth waits 60 s
  // after the third, the fifth 120 s, and from the seventh on it is 600 s.
  long long k = serviceRestarts_ - options_.maxServiceRestarts;
  if (k < 0 || !lastServiceRestart_) return true;
  constexpr auto kSteps = static_cast<long long>(std::size(kServiceBackoff));
  auto backoff = kServiceBackoff[std::min(k, kSteps - 1)];
  return clock_.SteadyNow() - *lastServiceRestart_ >= backoff;
}

void Watchdog::startEdge() {
  // Noted so that checkKiosk gives a freshly started browser its grace period.
  lastEdgeStart_ = clock_.SteadyNow();
  ops_.startEdgeKiosk();
}

void Watchdog::checkKiosk() {
  auto status = ops_.fetchKioskStatus(options_.kioskStatusURL);
  // No readable status says nothing about the heartbeat, so nothing is restarted.
  if (!status) return;
  // A known heartbeat is judged by its age; without one, the agent must have been up for the grace
  // period before silence counts.
  if (status->lastSeenSec) {
    if (std::chrono::seconds(*status->lastSeenSec) < options_.kioskStaleAfter) {
      throttleLogged_ = false;
      return;
    }
  } else if (std::chrono::seconds(status->uptimeSec) < options_.kioskGrace) {
    return;
  }
  auto now = clock_.SteadyNow();
  if (lastEdgeStart_ && now - *lastEdgeStart_ < options_.kioskGrace) return;
  std::erase_if(edgeRestarts_, [&](Clock::steady_point t) { return now - t >= 1h; });
  auto restarts = static_cast<long long>(edgeRestarts_.size());
  if (restarts < options_.maxEdgeRestarts) {
    kLog.Warn("Kiosk heartbeat silent, restarting Edge",
              {{"uptimeSec", status->uptimeSec},
               {"lastSeenSec", status->lastSeenSec ? json(*status->lastSeenSec) : json("never")}});
    edgeRestarts_.push_back(now);
    lastEdgeStart_ = now;
    ops_.restartEdgeKiosk();
    return;
  }
  // Warns once per silence; a fresh heartbeat rearms the warning.
  if (!throttleLogged_) {
    kLog.Warn("Kiosk heartbeat silent, Edge restart throttled", {{"restartsLastHour", restarts}});
    throttleLogged_ = true;
  }
}

void Watchdog::safeReboot(std::string_view reason) {
  if (options_.testMode) {
    kLog.Warn("Test mode - reboot suppressed", {{"reason", reason}});
    return;
  }
  auto now = clock_.Now();
  auto steadyNow = clock_.SteadyNow();
  std::erase_if(rebootRequests_,
                [&](Clock::steady_point t) { return steadyNow - t >= std::chrono::hours(1); });
  auto recent = readRebootState(options_.rebootStatePath, now);
  // The file knows requests made before this process started, the list in memory those that could
  // not be written. The larger count applies, as adding them would count a recorded request twice.
  auto requested = static_cast<long long>(std::max(recent.size(), rebootRequests_.size()));
  if (requested >= options_.maxRebootsPerHour) {
    kLog.Warn("Reboot throttled", {{"reason", reason}});
    return;
  }
  // The budget must hold even when it cannot be recorded (a full disk, a
  // read-only file system): the reboot would come back to the same failure
  // and ask again at every tick. Then the requests of this process count,
  // and only one an hour goes out.
  if (auto written = registerReboot(options_.rebootStatePath, std::move(recent), now); !written) {
    kLog.Error("Failed to write the reboot state",
               {{"path", options_.rebootStatePath.string()}, {"error", written.error().message}});
    if (static_cast<long long>(rebootRequests_.size()) >= kRebootsPerHourUnrecorded) {
      kLog.Warn("Reboot throttled", {{"reason", reason}});
      return;
    }
  }
  rebootRequests_.push_back(steadyNow);
  ops_.reboot();
}

void Run(std::stop_token shutdown) {
  Options options = loadOptions();
  const Clock& clock = SystemClock();
  Watchdog watchdog(options, SystemOperations(options, clock, shutdown), clock);
  watchdog.Run(shutdown);
}

}  // namespace orvo::supervisor
