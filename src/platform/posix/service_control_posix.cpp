/*
 * Supplies the systemctl-based services, with their commands run through SystemRunner.
 */
#include "platform/service_control.h"

namespace orvo::platform {

std::unique_ptr<Services> SystemServices(ServiceUnits units) {
  return LinuxServices(std::move(units), SystemRunner());
}

}  // namespace orvo::platform
