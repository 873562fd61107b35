/*
 * Builds Windows service control over the system runner; the units are ignored.
 */
#include "platform/service_control.h"

namespace orvo::platform {

std::unique_ptr<Services> SystemServices(ServiceUnits) { return WindowsServices(SystemRunner()); }

}  // namespace orvo::platform
