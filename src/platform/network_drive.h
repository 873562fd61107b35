#pragma once
// Mapped network drives: the UNC root behind a drive letter such as "Z:".

#include <string>
#include <string_view>

namespace orvo::platform {

// The UNC path (\\server\share) a drive letter is mapped to (also while a
// remembered mapping is disconnected), "NETWORK" for a network drive whose
// share cannot be read, or empty for any other drive. Linux has no drive
// letters: always empty.
std::string NetworkDriveUNC(std::string_view drive);

// How this system reaches a share: Windows opens UNC paths itself (the share
// connected with cmdkey and net use); Linux mounts each share below a mount
// root (mount.cifs) and reaches it through that folder.
enum class ShareAccess { UncPaths, Mounts };
ShareAccess SystemShareAccess();

}  // namespace orvo::platform
