#pragma once
// Path rules of the sync folders. The folders are usually Windows paths
// (drive letters, UNC shares), so these are string functions that follow the
// Windows rules with both separators on every platform; paths without a drive
// or share follow the native rules.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::sync {

// The path starts with two backslashes or two slashes (after trimming).
bool IsUncPath(std::string_view path);

// The path begins with an ASCII letter and ":" (C:, z:foo).
bool hasDriveLetter(std::string_view path);

struct DrivePath {
  std::string drive;  // "C:", upper case; empty when the path has no drive
  std::string rest;   // the rest from the first separator on, or the whole path
};
// Splits a leading drive letter: "c:" gives C: and "\", "c:\x" gives C: and
// "\x"; "C:foo" and "\\srv\x" give no drive.
DrivePath splitDrivePath(std::string_view path);

// Puts the share path in place of the local path's drive:
// (\\server\daten, Z:\praxis\gdt) gives \\server\daten\praxis\gdt.
std::string combineUncPath(std::string_view sharePath, std::string_view localPath);

// The UNC share behind a mapped drive letter, "NETWORK" for a network drive
// whose share is unknown, or empty for a local drive or a failed lookup.
std::string lookupNetworkDriveUNC(std::string_view drive);

// A picked path on a mapped drive rewritten as a UNC path; every other path
// trimmed and unchanged.
std::string ResolvePickedPathToUNC(std::string_view path);

// Tests replace the drive lookup of the platform; an empty function restores it.
void SetDriveLookupForTesting(std::function<std::string(std::string_view drive)> lookup);

// The cleaned form: separators collapsed, "." and ".." resolved, no trailing
// separator except at a root. Drive and UNC paths use "\".
std::string cleanPath(std::string_view path);
// Absolute by the rules above: UNC, drive with root, or (POSIX) "/x".
bool IsAbsolutePath(std::string_view path);
// The absolute cleaned form; relative paths are taken against the working
// directory. nullopt when the working directory is unknown.
std::optional<std::string> absPath(std::string_view path);
// The folder that holds a path and the path's last element, both from its
// cleaned form; a root has no last element and is its own parent.
std::string parentPath(std::string_view path);
std::string lastElement(std::string_view path);
// Joins a name to a folder with the folder's own separator, then cleans.
std::string joinPath(std::string_view folder, std::string_view name);

// Two paths name the same folder: both non-empty, absolute forms equal
// without regard to case (cleaned forms when one cannot be made absolute).
bool sameAbsPath(std::string_view a, std::string_view b);

}  // namespace orvo::sync
