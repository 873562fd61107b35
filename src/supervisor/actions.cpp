#include "supervisor/actions.h"

#include <charconv>

#include "core/util.h"

namespace orvo::supervisor {

Runner PlatformRunner() {
  return Runner{
      .run = [](platform::TimeLimit limit, const std::string& program,
                const std::vector<std::string>& args) { return platform::Run(limit, program, args); },
      .powerShell = [](platform::TimeLimit limit,
                       const std::string& script) { return platform::RunPowerShell(limit, script); },
  };
}

bool edgeCountSaysRunning(const platform::RunResult& result) {
  if (!result.success) return false;
  std::string_view text = util::Trim(result.stdout_text);
  long long count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && count > 0;
}

Operations linuxActions(const Options& options, Runner runner) {
  auto systemctl = [runner](platform::TimeLimit limit, std::vector<std::string> args) {
    return runner.run(limit, "systemctl", args);
  };
  Operations ops;
  std::string service = options.serviceUnit, kiosk = options.kioskUnit;
  ops.isEdgeRunning = [systemctl, kiosk] {
    return systemctl(kEdgeCheckLimit, {"is-active", "--quiet", kiosk}).success;
  };
  ops.restartService = [systemctl, service] { (void)systemctl(kRestartServiceLimit, {"restart", service}); };
  // "systemctl start" of a running unit does nothing, as the Windows script does.
  ops.startEdgeKiosk = [systemctl, kiosk] { (void)systemctl(kStartEdgeLimit, {"start", kiosk}); };
  ops.restartEdgeKiosk = [systemctl, kiosk] { (void)systemctl(kRestartEdgeLimit, {"restart", kiosk}); };
  ops.reboot = [systemctl] { (void)systemctl(kRebootLimit, {"reboot"}); };
  return ops;
}

Operations windowsActions(Runner runner) {
  auto script = [runner](platform::TimeLimit limit, std::string_view text) {
    return runner.powerShell(limit, std::string(text));
  };
  Operations ops;
  ops.isEdgeRunning = [script] { return edgeCountSaysRunning(script(kEdgeCheckLimit, kEdgeCountScript)); };
  ops.restartService = [script] { (void)script(kRestartServiceLimit, kRestartServiceScript); };
  ops.startEdgeKiosk = [script] { (void)script(kStartEdgeLimit, kStartEdgeScript); };
  ops.restartEdgeKiosk = [script] { (void)script(kRestartEdgeLimit, kRestartEdgeScript); };
  ops.reboot = [script] { (void)script(kRebootLimit, kRebootScript); };
  return ops;
}

namespace {

#ifdef _WIN32
Operations systemActions(const Options&) { return windowsActions(PlatformRunner()); }
#else
Operations systemActions(const Options& options) { return linuxActions(options, PlatformRunner()); }
#endif

}  // namespace

Operations SystemOperations(const Options& options, const Clock& clock, std::stop_token stop) {
  Operations ops = systemActions(options);
  ops.checkHealth = checkHealth;
  ops.fetchKioskStatus = fetchKioskStatus;
  ops.sleep = [&clock, stop](Clock::duration d) { return clock.SleepFor(d, stop); };
  return ops;
}

}  // namespace orvo::supervisor
