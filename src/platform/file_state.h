#pragma once
// What one look at a file's metadata tells: enough to notice that a file has
// changed or been replaced without reading it.

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace orvo::platform {

struct FileState {
  bool regular = false;  // a regular file (after following links)
  std::uint64_t size = 0;
  // Times in the platform's own units; only compared for equality.
  std::int64_t modified = 0;  // last write of the content
  std::int64_t changed = 0;   // last change of content or metadata; no tool can set it back
  // Which file this is: another file renamed over the path has another identity.
  std::uint64_t device = 0;
  std::uint64_t fileId = 0;

  bool operator==(const FileState&) const = default;
};

// The state of the file at path (links followed).
Result<FileState> StatFile(const std::filesystem::path& path);

}  // namespace orvo::platform
