/*
 * Gives the fixed answers of a system without drive letters, where shares are mounted.
 */
#include "platform/network_drive.h"

namespace orvo::platform {

std::string NetworkDriveUNC(std::string_view) {
  return {};
}

ShareAccess SystemShareAccess() { return ShareAccess::Mounts; }

}  // namespace orvo::platform
