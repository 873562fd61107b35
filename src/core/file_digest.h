#pragma once
// The SHA-256 of a whole file, read in 1 MiB blocks (never the whole file at
// once), as 64 lower-case hexadecimal digits.

#include <filesystem>
#include <string>

#include "core/error.h"

namespace orvo::util {

// NotFound when the file cannot be opened; Unavailable on a read error.
Result<std::string> Sha256File(const std::filesystem::path& path);

}  // namespace orvo::util
