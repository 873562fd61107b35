#pragma once
// Mapped network drives: the UNC root behind a drive letter such as "Z:".

#include <string>
#include <string_view>

namespace orvo::platform {

// The UNC path (\\server\share) a drive letter is mapped to, or empty when the
// drive is not a mapped network drive. Linux has no drive letters: always empty.
std::string NetworkDriveUNC(std::string_view drive);

}  // namespace orvo::platform
