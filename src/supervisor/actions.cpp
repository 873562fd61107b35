/*
 * Builds the callbacks through which the watchdog acts on the machine. Each platform function
 * picks a service set and hands it to actionsOf, which wraps it; SystemOperations then adds the
 * probes and the sleep.
 */
#include "supervisor/actions.h"

#include <utility>

namespace orvo::supervisor {

namespace {

platform::ServiceUnits unitsOf(const Options& options) {
  return platform::ServiceUnits{.agent = options.serviceUnit, .kiosk = options.kioskUnit};
}

}  // namespace

Operations actionsOf(std::shared_ptr<platform::Services> services) {
  Operations ops;
  // Each callback holds its own shared_ptr, so the service set lives as long as one of them does.
  ops.isEdgeRunning = [services] { return services->isEdgeRunning(); };
  ops.restartService = [services] { (void)services->restartService(); };
  ops.startEdgeKiosk = [services] { (void)services->startEdgeKiosk(); };
  ops.restartEdgeKiosk = [services] { (void)services->restartEdgeKiosk(); };
  ops.reboot = [services] { (void)services->reboot(); };
  return ops;
}

Operations linuxActions(const Options& options, Runner runner) {
  return actionsOf(platform::LinuxServices(unitsOf(options), std::move(runner)));
}

Operations windowsActions(Runner runner) { return actionsOf(platform::WindowsServices(std::move(runner))); }

Operations SystemOperations(const Options& options, const Clock& clock, std::stop_token stop) {
  Operations ops = actionsOf(platform::SystemServices(unitsOf(options)));
  ops.checkHealth = checkHealth;
  ops.fetchKioskStatus = fetchKioskStatus;
  // The clock is captured by reference and must outlive the returned Operations; the stop token is
  // copied.
  ops.sleep = [&clock, stop](Clock::duration d) { return clock.SleepFor(d, stop); };
  return ops;
}

}  // namespace orvo::supervisor
