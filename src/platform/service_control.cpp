/*
 * Offers the same service actions in two forms: LinuxSet calls systemctl, WindowsSet runs fixed
 * PowerShell scripts. Both send their commands through the Runner they were given, so a caller can
 * replace how commands are executed; SystemRunner is the one that really starts programs. Each
 * action has its own time limit and hands back the RunResult, except the running check, which
 * reduces it to a bool.
 */
#include "platform/service_control.h"

#include <charconv>
#include <utility>

namespace orvo::platform {

Runner SystemRunner() {
  return Runner{
      .run = [](TimeLimit limit, const std::string& program,
                const std::vector<std::string>& args) { return Run(limit, program, args); },
      .powerShell = [](TimeLimit limit, const std::string& script) { return RunPowerShell(limit, script); },
  };
}

// Expects a bare count: "2\r\n" is trimmed and means running, while "0", an empty text or "2 x" do
// not. A failed run also gives false, so false may mean "unknown" as well as "not running".
bool edgeCountSaysRunning(const RunResult& result) {
  if (!result.success) return false;
  std::string_view text = result.stdout_text;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  long long count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars stops at the first character that does not fit, so end must be compared with the
  // end of the text.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && count > 0;
}

namespace {

class LinuxSet final : public Services {
 public:
  LinuxSet(ServiceUnits units, Runner runner) : units_(std::move(units)), runner_(std::move(runner)) {}

  // With --quiet the answer lies only in the exit status, which is 0 for an active unit. A
  // systemctl that is missing or times out therefore also reads as not running.
  bool isEdgeRunning() override { return systemctl(kEdgeCheckLimit, {"is-active", "--quiet", units_.kiosk}).success; }
  RunResult restartService() override { return systemctl(kRestartServiceLimit, {"restart", units_.agent}); }
  // "systemctl start" of a running unit does nothing, as the Windows script does.
  RunResult startEdgeKiosk() override { return systemctl(kStartEdgeLimit, {"start", units_.kiosk}); }
  RunResult restartEdgeKiosk() override { return systemctl(kRestartEdgeLimit, {"restart", units_.kiosk}); }
  RunResult reboot() override { return systemctl(kRebootLimit, {"reboot"}); }
  // The unit is one argument of systemctl, never part of a shell text.
  RunResult stopForUpdate() override { return systemctl(kUpdateActionLimit, {"stop", units_.agent}); }
  RunResult startAfterUpdate() override { return systemctl(kUpdateActionLimit, {"start", units_.agent}); }

 private:
  RunResult systemctl(TimeLimit limit, std::vector<std::string> args) { return runner_.run(limit, "systemctl", args); }

  ServiceUnits units_;
  Runner runner_;
};

class WindowsSet final : public Services {
 public:
  explicit WindowsSet(Runner runner) : runner_(std::move(runner)) {}

  // Unlike on Linux, a successful run is not the answer here; the number the script prints is.
  bool isEdgeRunning() override { return edgeCountSaysRunning(script(kEdgeCheckLimit, kEdgeCountScript)); }
  RunResult restartService() override { return script(kRestartServiceLimit, kRestartServiceScript); }
  RunResult startEdgeKiosk() override { return script(kStartEdgeLimit, kStartEdgeScript); }
  RunResult restartEdgeKiosk() override { return script(kRestartEdgeLimit, kRestartEdgeScript); }
  RunResult reboot() override { return script(kRebootLimit, kRebootScript); }
  RunResult stopForUpdate() override { return script(kUpdateActionLimit, kStopForUpdateScript); }
  RunResult startAfterUpdate() override { return script(kUpdateActionLimit, kStartAfterUpdateScript); }

 private:
  // Common path of all the actions; the text is copied because the runner takes a std::string.
  RunResult script(TimeLimit limit, std::string_view text) { return runner_.powerShell(limit, std::string(text)); }

  Runner runner_;
};

}  // namespace

// The returned object owns both the unit names and the runner, so nothing of the caller's has to
// outlive it except what the runner's functions themselves refer to.
std::unique_ptr<Services> LinuxServices(ServiceUnits units, Runner runner) {
  return std::make_unique<LinuxSet>(std::move(units), std::move(runner));
}

std::unique_ptr<Services> WindowsServices(Runner runner) {
  return std::make_unique<WindowsSet>(std::move(runner));
}

}  // namespace orvo::platform
