#pragma once
// The watchdog of the agent service and the kiosk browser. Every
// check interval it probes the agent's /health and whether the kiosk browser
// runs; it restarts the agent with a growing back-off, starts the browser
// when it is missing, restarts it when the kiosk UI stops sending heartbeats,
// and reboots the machine when the agent stays unhealthy, within an hourly
// budget kept in a state file.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "supervisor/options.h"
#include "supervisor/probes.h"

namespace orvo::supervisor {

// The probes and actions of the watchdog, each replaceable (tests use fakes).
struct Operations {
  std::function<Result<>(const std::string& url)> checkHealth;
  std::function<bool()> isEdgeRunning;
  std::function<std::optional<KioskStatus>(const std::string& url)> fetchKioskStatus;
  std::function<void()> restartService;
  std::function<void()> startEdgeKiosk;  // does nothing when the browser runs
  std::function<void()> restartEdgeKiosk;
  std::function<void()> reboot;
  // A pause within a tick; false when the shutdown signal ended it early.
  std::function<bool(Clock::duration)> sleep;
};

// Restarts beyond maxServiceRestarts wait this long after the previous one;
// the last entry holds for every later one.
inline constexpr std::chrono::seconds kServiceBackoff[] = {std::chrono::seconds(60),
                                                           std::chrono::seconds(120),
                                                           std::chrono::seconds(300),
                                                           std::chrono::seconds(600)};
inline constexpr std::chrono::seconds kStartWait{15};
inline constexpr std::chrono::seconds kAfterServiceRestart{8};
inline constexpr std::chrono::seconds kAfterEdgeStart{5};
inline constexpr int kRebootAfterFailures = 3;
inline constexpr std::string_view kRebootReason = "OrvoLocal watchdog failure threshold reached";
// Reboots allowed per hour while the reboot state cannot be written.
inline constexpr long long kRebootsPerHourUnrecorded = 1;

class Watchdog {
 public:
  Watchdog(Options options, Operations ops, const Clock& clock);

  // Logs the start, waits kStartWait, then ticks at once and on every check
  // interval (ticks missed while one runs are dropped) until st is stopped.
  void Run(std::stop_token st);

  // One check of the agent and the browser, with whatever it repairs.
  void tick();
  bool serviceRestartDue() const;
  // Judges the kiosk heartbeat; only while the agent is healthy and the browser runs.
  void checkKiosk();
  void safeReboot(std::string_view reason);

  int consecutiveFailures() const { return failures_; }
  long long serviceRestarts() const { return serviceRestarts_; }

 private:
  void startEdge();

  Options options_;
  Operations ops_;
  const Clock& clock_;
  // Elapsed times are measured on the steady clock, so a step of the wall
  // clock neither hastens nor delays a restart; the reboot budget, which
  // outlives the process, is kept in wall-clock times.
  int failures_ = 0;
  long long serviceRestarts_ = 0;
  std::optional<Clock::steady_point> lastServiceRestart_;
  std::optional<Clock::steady_point> lastEdgeStart_;
  std::deque<Clock::steady_point> edgeRestarts_;
  bool throttleLogged_ = false;
  // The reboots this process asked for, pruned to the last hour. While the
  // state file cannot be written they are the only record of the budget.
  std::deque<Clock::steady_point> rebootRequests_;
};

// The supervisor process: loads the options, builds the watchdog with the
// real probes and actions and runs it until the shutdown signal.
void Run(std::stop_token shutdown);

}  // namespace orvo::supervisor
