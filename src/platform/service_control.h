#pragma once
// Control of the agent's service and of the kiosk browser, for the watchdog
// and the update alike. On Linux the agent and the kiosk browser (Chromium in
// kiosk mode) are systemd units driven with systemctl, and the reboot is
// "systemctl reboot". On Windows they are PowerShell scripts for the task or
// service OrvoLocal, Microsoft Edge and Restart-Computer. Both sets are built
// on every system, so that each can be checked anywhere; SystemServices picks
// the one of this machine. Every program runs through the run helpers with
// its arguments as they are, never through a shell.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace orvo::platform {

// How the services run programs: Run and RunPowerShell, or a recorder in
// the tests.
struct Runner {
  std::function<RunResult(TimeLimit limit, const std::string& program, const std::vector<std::string>& args)> run;
  std::function<RunResult(TimeLimit limit, const std::string& script)> powerShell;
};

Runner SystemRunner();

// The systemd units of the Linux set.
struct ServiceUnits {
  std::string agent = "orvo-agent.service";
  std::string kiosk = "orvo-kiosk.service";
};

// The Windows scripts, all run with RunPowerShell.
inline constexpr std::string_view kRestartServiceScript =
    "if (Get-ScheduledTask -TaskName 'OrvoLocal' -ErrorAction SilentlyContinue) { "
    "Stop-ScheduledTask -TaskName 'OrvoLocal' -ErrorAction SilentlyContinue; Start-Sleep -Seconds 2; "
    "Start-ScheduledTask -TaskName 'OrvoLocal' -ErrorAction SilentlyContinue } else { "
    "Restart-Service -Name 'OrvoLocal' -Force -ErrorAction SilentlyContinue }";
inline constexpr std::string_view kStartEdgeScript =
    "if (-not (Get-Process msedge -ErrorAction SilentlyContinue)) { Start-Process msedge.exe "
    "-ArgumentList '--kiosk http://localhost:3000/ --edge-kiosk-type=fullscreen --no-first-run "
    "--disable-pinch --autoplay-policy=no-user-gesture-required' }";
inline constexpr std::string_view kRestartEdgeScript =
    "Stop-Process -Name msedge -Force -ErrorAction SilentlyContinue; Start-Sleep -Seconds 3; "
    "Start-Process msedge.exe -ArgumentList '--kiosk http://localhost:3000/ "
    "--edge-kiosk-type=fullscreen --no-first-run --disable-pinch "
    "--autoplay-policy=no-user-gesture-required'";
inline constexpr std::string_view kEdgeCountScript =
    "(Get-Process -Name msedge -ErrorAction SilentlyContinue | Measure-Object).Count";
inline constexpr std::string_view kRebootScript = "Restart-Computer -Force";
// Around the swap of an update: the kiosk and the agent stopped, then both
// started again.
inline constexpr std::string_view kStopForUpdateScript =
    "Stop-ScheduledTask -TaskName 'Orvo Local Kiosk' -ErrorAction SilentlyContinue; Get-Process -Name "
    "'msedge','MicrosoftEdge','chrome' -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction "
    "SilentlyContinue; Stop-ScheduledTask -TaskName 'OrvoLocal' -ErrorAction SilentlyContinue; Stop-Service -Name "
    "'OrvoLocal' -Force -ErrorAction SilentlyContinue; Start-Sleep -Seconds 2";
inline constexpr std::string_view kStartAfterUpdateScript =
    "$task = Get-ScheduledTask -TaskName 'OrvoLocal' -ErrorAction SilentlyContinue; if ($task) { "
    "Start-ScheduledTask -TaskName 'OrvoLocal' -ErrorAction Stop } else { Start-Service -Name 'OrvoLocal' "
    "-ErrorAction Stop }; $kiosk = Get-ScheduledTask -TaskName 'Orvo Local Kiosk' -ErrorAction SilentlyContinue; "
    "if ($kiosk) { Start-ScheduledTask -TaskName 'Orvo Local Kiosk' -ErrorAction SilentlyContinue }";

// The time limits of the actions.
inline constexpr TimeLimit kRestartServiceLimit{60000};
inline constexpr TimeLimit kStartEdgeLimit{30000};
inline constexpr TimeLimit kRestartEdgeLimit{60000};
inline constexpr TimeLimit kEdgeCheckLimit{30000};
inline constexpr TimeLimit kRebootLimit{30000};
inline constexpr TimeLimit kUpdateActionLimit{60000};

// isEdgeRunning of the Windows set: the output, trimmed, is a process count
// above 0; a failed run or any other output counts as not running.
bool edgeCountSaysRunning(const RunResult& result);

// The agent's service and the kiosk browser of one system.
class Services {
 public:
  virtual ~Services() = default;
  virtual bool isEdgeRunning() = 0;
  virtual RunResult restartService() = 0;
  virtual RunResult startEdgeKiosk() = 0;
  virtual RunResult restartEdgeKiosk() = 0;
  virtual RunResult reboot() = 0;
  // The agent (and on Windows the kiosk) stopped before an update's swap and
  // started after it.
  virtual RunResult stopForUpdate() = 0;
  virtual RunResult startAfterUpdate() = 0;
};

std::unique_ptr<Services> LinuxServices(ServiceUnits units, Runner runner);
std::unique_ptr<Services> WindowsServices(Runner runner);
// The set of this machine, running programs with SystemRunner.
std::unique_ptr<Services> SystemServices(ServiceUnits units);

}  // namespace orvo::platform
