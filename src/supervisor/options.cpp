/*
 * Builds the supervisor's options by laying the settings over the defaults that Options carries.
 * An absent setting leaves its default in place, and the helpers cut or replace unusable durations
 * and unit names before they are stored.
 */
#include "supervisor/options.h"

#include <algorithm>

#include "core/config.h"
#include "core/settings.h"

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

// The limit is 3162240000 s, about 3.16e18 ns, which fits a signed 64-bit count. Negative values
// are cut at the same distance below zero and otherwise kept.
long long clampSeconds(long long sec) {
  return sec > kCenturySec ? kCenturySec : sec < -kCenturySec ? -kCenturySec : sec;
}

// A name such as -x.service gives the fallback just as an empty one does.
std::string unitOr(const std::string& name, const std::string& fallback) {
  return !name.empty() && validUnitName(name) ? name : fallback;
}

std::string textOr(std::string text, const std::string& fallback) {
  return text.empty() ? fallback : text;
}

}  // namespace

Options loadOptions() {
  Options o;
  o.healthURL = textOr(settings::HealthURL(), o.healthURL);
  o.kioskStatusURL = textOr(settings::KioskStatusURL(), o.kioskStatusURL);
  long long interval = settings::CheckIntervalMs().value_or(o.checkInterval.count());
  // The limit is multiplied by 1000 because interval is in milliseconds. Zero and negative values
  // skip the assignment.
  if (interval > 0) o.checkInterval = std::chrono::milliseconds(std::min(interval, kCenturySec * 1000));
  // The restart and reboot counts are taken as they come, zero and negative ones included.
  o.maxServiceRestarts = settings::MaxServiceRestarts().value_or(o.maxServiceRestarts);
  o.maxRebootsPerHour = settings::MaxRebootsPerHour().value_or(o.maxRebootsPerHour);
  o.kioskStaleAfter =
      std::chrono::seconds(clampSeconds(settings::KioskStaleSec().value_or(o.kioskStaleAfter.count())));
  o.kioskGrace = std::chrono::seconds(clampSeconds(settings::KioskGraceSec().value_or(o.kioskGrace.count())));
  o.maxEdgeRestarts = settings::MaxEdgeRestartsPerHour().value_or(o.maxEdgeRestarts);
  o.testMode = settings::CheckTestMode();
  o.rebootStatePath = config::StateDir() / ".watchdog-reboot-state.json";
  o.serviceUnit = unitOr(settings::ServiceUnit(), o.serviceUnit);
  o.kioskUnit = unitOr(settings::KioskUnit(), o.kioskUnit);
  return o;
}

}  // namespace orvo::supervisor
