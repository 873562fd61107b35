#pragma once
// File operations that differ between the systems: the durable replacement
// of a file, the append of one record, the plain read of a small file, and
// who owns a file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvo::platform {

// Writes bytes to a fresh temporary file beside path (named per write, so
// two writers never share one), gives it exactly the mode perms (no umask),
// makes it durable and renames it over path, then makes the folder's entry
// durable. The folder must exist. On failure nothing is left behind and path
// is as it was.
Result<> ReplaceFile(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms perms);

// Appends bytes to file (created with mode 0644) with one write, so records
// stay whole beside other writers of the same file. Failures are ignored.
void AppendToFile(const std::filesystem::path& file, std::string_view bytes);

// The whole file, or nothing when it cannot be read. Plain reads without
// streams, opened so that a FIFO at the path cannot hang the caller.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path);

// Leaves the file readable and writable by its owner alone: on Linux the mode
// 0600; on Windows inherited entries removed and full control granted to
// account only (nothing when account is empty). Failures are ignored.
void RestrictToOwner(const std::filesystem::path& path, std::string_view account);

// Whether this process runs as the superuser.
bool RunningAsRoot();

// Whether path is a regular file (a folder when folder is true) that the
// superuser owns and neither group nor others may write; NotFound or
// PermissionDenied with the reason otherwise. Always fine on Windows.
Result<> OwnedByRootAlone(const std::filesystem::path& path, bool folder);

// The folder of the administrator's settings: /etc/orvo-agent on Linux, none
// on Windows.
std::filesystem::path DefaultSettingsDir();

// The file name of the program called name: name itself on Linux, with
// ".exe" on Windows.
std::string ProgramFileName(std::string_view name);

}  // namespace orvo::platform
