// Stopping and starting the agent around the swap. On Windows the agent runs
// as the scheduled task or service "OrvoLocal" next to the kiosk task; on
// Linux it is a systemd unit. A stop that fails ends the update before the
// swap (the old agent may still be running from current/); a failed start is
// only logged, as the health wait judges it.

#include "core/logx.h"
#include "core/settings.h"
#include "platform/process.h"
#include "update/update.h"

namespace orvo::update {

namespace {

constexpr platform::TimeLimit kActionLimit = std::chrono::seconds(60);
const logx::Logger kLog("updater");

void report(const char* action, const platform::RunResult& r) {
  if (r.success) return;
  kLog.Warn(action, {{"error", r.error ? r.error->message : ""}, {"stderr", r.stderr_text}});
}

#ifdef _WIN32
constexpr std::string_view kStopScript =
    "Stop-ScheduledTask -TaskName 'Orvo Local Kiosk' -ErrorAction SilentlyContinue; Get-Process -Name "
    "'msedge','MicrosoftEdge','chrome' -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction "
    "SilentlyContinue; Stop-ScheduledTask -TaskName 'OrvoLocal' -ErrorAction SilentlyContinue; Stop-Service -Name "
    "'OrvoLocal' -Force -ErrorAction SilentlyContinue; Start-Sleep -Seconds 2";
constexpr std::string_view kStartScript =
    "$task = Get-ScheduledTask -TaskName 'OrvoLocal' -ErrorAction SilentlyContinue; if ($task) { "
    "Start-ScheduledTask -TaskName 'OrvoLocal' -ErrorAction Stop } else { Start-Service -Name 'OrvoLocal' "
    "-ErrorAction Stop }; $kiosk = Get-ScheduledTask -TaskName 'Orvo Local Kiosk' -ErrorAction SilentlyContinue; "
    "if ($kiosk) { Start-ScheduledTask -TaskName 'Orvo Local Kiosk' -ErrorAction SilentlyContinue }";

platform::RunResult stopAction() { return platform::RunPowerShell(kActionLimit, kStopScript); }
platform::RunResult startAction() { return platform::RunPowerShell(kActionLimit, kStartScript); }
#else
// The unit is one argument of systemctl, never part of a shell text.
std::string serviceUnit() { return settings::ServiceUnit(); }

platform::RunResult stopAction() { return platform::Run(kActionLimit, "systemctl", {"stop", serviceUnit()}); }
platform::RunResult startAction() { return platform::Run(kActionLimit, "systemctl", {"start", serviceUnit()}); }
#endif

}  // namespace

Result<> StopServices() {
  auto r = stopAction();
  if (r.success) return {};
  report("Stopping the agent failed", r);
  return Fail(ErrorCode::Unavailable, "stopping the agent failed: " + platform::FailureText(r));
}
void StartServices() { report("Starting the agent failed", startAction()); }

}  // namespace orvo::update
