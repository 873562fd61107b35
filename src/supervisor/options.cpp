#include "supervisor/options.h"

#include <algorithm>
#include <cstdlib>

#include "core/config.h"

namespace orvo::supervisor {

bool validUnitName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '-') return false;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view(":-_.@\\").find(c) == std::string_view::npos) return false;
  }
  return true;
}

namespace {

// Durations beyond a century are cut to one, so that no later conversion to
// nanoseconds overflows.
constexpr long long kCenturySec = 100LL * 366 * 24 * 3600;

long long clampSeconds(long long sec) {
  return sec > kCenturySec ? kCenturySec : sec < -kCenturySec ? -kCenturySec : sec;
}

std::string unitOr(const char* var, const std::string& fallback) {
  std::string name = config::EnvOr(var, fallback);
  return validUnitName(name) ? name : fallback;
}

}  // namespace

Options loadOptions() {
  Options o;
  o.healthURL = config::EnvOr("ORVO_HEALTH_URL", o.healthURL);
  o.kioskStatusURL = config::EnvOr("ORVO_KIOSK_STATUS_URL", o.kioskStatusURL);
  long long interval = config::EnvIntOr("ORVO_CHECK_INTERVAL_MS", o.checkInterval.count());
  if (interval > 0) o.checkInterval = std::chrono::milliseconds(std::min(interval, kCenturySec * 1000));
  o.maxServiceRestarts = config::EnvIntOr("ORVO_MAX_SERVICE_RESTARTS", o.maxServiceRestarts);
  o.maxRebootsPerHour = config::EnvIntOr("ORVO_MAX_REBOOTS_PER_HOUR", o.maxRebootsPerHour);
  o.kioskStaleAfter = std::chrono::seconds(
      clampSeconds(config::EnvIntOr("ORVO_KIOSK_STALE_SEC", o.kioskStaleAfter.count())));
  o.kioskGrace = std::chrono::seconds(
      clampSeconds(config::EnvIntOr("ORVO_KIOSK_GRACE_SEC", o.kioskGrace.count())));
  o.maxEdgeRestarts = config::EnvIntOr("ORVO_MAX_EDGE_RESTARTS_PER_HOUR", o.maxEdgeRestarts);
  const char* test = std::getenv("ORVO_CHECK_TEST_MODE");
  o.testMode = test != nullptr && std::string_view(test) == "1";
  o.rebootStatePath = config::StateDir() / ".watchdog-reboot-state.json";
  o.serviceUnit = unitOr("ORVO_SERVICE_UNIT", o.serviceUnit);
  o.kioskUnit = unitOr("ORVO_KIOSK_UNIT", o.kioskUnit);
  return o;
}

}  // namespace orvo::supervisor
