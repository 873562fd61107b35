#pragma once
// The supervisor's settings, read once at start from the environment.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvo::supervisor {

struct Options {
  std::string healthURL = "http://127.0.0.1:3000/health";
  std::string kioskStatusURL = "http://127.0.0.1:3000/kiosk/status";
  std::chrono::milliseconds checkInterval{10000};
  long long maxServiceRestarts = 3;
  long long maxRebootsPerHour = 3;
  std::chrono::seconds kioskStaleAfter{90};
  std::chrono::seconds kioskGrace{120};
  long long maxEdgeRestarts = 6;  // per hour
  bool testMode = false;
  std::filesystem::path rebootStatePath;

  // Linux actions: the systemd units of the agent and of the kiosk browser.
  std::string serviceUnit = "orvo-agent.service";
  std::string kioskUnit = "orvo-kiosk.service";
};

// The options from ORVO_HEALTH_URL, ORVO_KIOSK_STATUS_URL, ORVO_CHECK_INTERVAL_MS,
// ORVO_MAX_SERVICE_RESTARTS, ORVO_MAX_REBOOTS_PER_HOUR, ORVO_KIOSK_STALE_SEC,
// ORVO_KIOSK_GRACE_SEC, ORVO_MAX_EDGE_RESTARTS_PER_HOUR, ORVO_CHECK_TEST_MODE
// (on only for exactly "1"), ORVO_SERVICE_UNIT and ORVO_KIOSK_UNIT; the reboot
// state file in the state folder (ORVO_STATE_DIR, else the install root). A check interval of zero
// or less, which no timer can run on, gives the default 10 s; a unit name that systemd would not
// accept gives the default unit.
Options loadOptions();

// Whether name is a unit name systemctl takes as a name: letters, digits and
// ":-_.@\", not starting with "-" (never read as an option).
bool validUnitName(std::string_view name);

}  // namespace orvo::supervisor
