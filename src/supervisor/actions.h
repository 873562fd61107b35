#pragma once
// The watchdog's actions on the machine. On Linux: the agent and the kiosk
// browser (Chromium in kiosk mode) are systemd units, restarted, started and
// checked with systemctl, and the reboot is "systemctl reboot". On Windows:
// PowerShell scripts for the task or service
// OrvoLocal, Microsoft Edge and Restart-Computer. Every program runs through
// the platform run helpers with its arguments as they are, never through a
// shell.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "platform/process.h"
#include "supervisor/options.h"
#include "supervisor/watchdog.h"

namespace orvo::supervisor {

// How the actions run programs: platform::Run and platform::RunPowerShell,
// or a recorder in the tests.
struct Runner {
  std::function<platform::RunResult(platform::TimeLimit limit, const std::string& program,
                                    const std::vector<std::string>& args)>
      run;
  std::function<platform::RunResult(platform::TimeLimit limit, const std::string& script)>
      powerShell;
};

Runner PlatformRunner();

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

// The time limits of the actions.
inline constexpr platform::TimeLimit kRestartServiceLimit{60000};
inline constexpr platform::TimeLimit kStartEdgeLimit{30000};
inline constexpr platform::TimeLimit kRestartEdgeLimit{60000};
inline constexpr platform::TimeLimit kEdgeCheckLimit{30000};
inline constexpr platform::TimeLimit kRebootLimit{30000};

// isEdgeRunning of the Windows set: the output, trimmed, is a process count
// above 0; a failed run or any other output counts as not running.
bool edgeCountSaysRunning(const platform::RunResult& result);

// The actions (isEdgeRunning, restartService, startEdgeKiosk,
// restartEdgeKiosk, reboot) of each system; the probes and sleep are left
// empty. Results are ignored: the next tick judges the outcome.
Operations linuxActions(const Options& options, Runner runner);
Operations windowsActions(Runner runner);

// Everything the watchdog uses on this system: the HTTP probes, the sleep on
// clock that ends with stop, and the actions of this system.
Operations SystemOperations(const Options& options, const Clock& clock, std::stop_token stop);

}  // namespace orvo::supervisor
