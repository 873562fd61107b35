#pragma once
// The watchdog's actions on the machine: the agent's service, the kiosk
// browser and the reboot, through the service control of the platform
// (platform/service_control.h), which the update uses as well.

#include <memory>
#include <stop_token>

#include "core/clock.h"
#include "platform/service_control.h"
#include "supervisor/options.h"
#include "supervisor/watchdog.h"

namespace orvo::supervisor {

using platform::edgeCountSaysRunning;
using platform::Runner;

// The actions (isEdgeRunning, restartService, startEdgeKiosk,
// restartEdgeKiosk, reboot) of a service set; the probes and sleep are left
// empty. Results are ignored: the next tick judges the outcome.
Operations actionsOf(std::shared_ptr<platform::Services> services);
Operations linuxActions(const Options& options, Runner runner);
Operations windowsActions(Runner runner);

// Everything the watchdog uses on this system: the HTTP probes, the sleep on
// clock that ends with stop, and the actions of this system.
Operations SystemOperations(const Options& options, const Clock& clock, std::stop_token stop);

}  // namespace orvo::supervisor
