/*
 * Handles paths purely as text: folders need not exist and links are not resolved. split takes a
 * path apart into Parts, resolving "." and ".." on the way, and Parts::join writes it back;
 * cleaning, parent, last element and joining all rest on this pair and so share one set of rules.
 * The drive functions are separate and ask either the platform or an override guarded by a mutex.
 * Comparison reduces both paths to absolute cleaned text and ignores case.
 */
#include "sync/paths.h"

#include <cctype>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/util.h"
#include "platform/network_drive.h"

namespace orvo::sync {
namespace {

// The cast is needed because the preferred separator is a wchar_t on Windows.
constexpr char kNativeSep = static_cast<char>(std::filesystem::path::preferred_separator);
constexpr bool kRootIsAbsolute = kNativeSep == '/';  // "/x" is absolute only on POSIX

bool isSep(char c) {
  return c == '/' || c == '\\';
}

// A path taken apart: the volume ("C:" or \\server\share), whether it starts
// at a root, and its elements after "." and ".." are resolved.
struct Parts {
  std::string volume;
  bool unc = false;
  bool rooted = false;
  // Views into the string given to split, valid only while that string lives.
  std::vector<std::string_view> elems;

  char sep() const { return volume.empty() ? kNativeSep : '\\'; }

  // A UNC volume gets no separator here because join puts one before its first element. A rooted
  // drive gives "C:\", while "C:foo" keeps the bare "C:".
  std::string prefix() const {
    std::string out = volume;
    if (rooted && !unc) out.push_back(sep());
    return out;
  }

  // A count below the number of elements gives an ancestor. A relative path with nothing left
  // becomes ".", so the result is not empty.
  std::string join(std::size_t count) const {
    std::string out = prefix();
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 || unc) out.push_back(sep());
      out.append(elems[i]);
    }
    return out.empty() ? "." : out;
  }
};

// For example, "C:/a/./b/../c" gives volume "C:", rooted, with elements a and c; "//srv/daten/x"
// gives volume "\\srv\daten" with element x.
Parts split(std::string_view p) {
  Parts parts;
  std::string_view rest = p;
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    // \\server\share: the first two elements form the volume.
    parts.unc = parts.rooted = true;
    rest.remove_prefix(2);
    parts.volume = "\\\\";
    for (int k = 0; k < 2 && !rest.empty(); ++k) {
      std::size_t end = 0;
      while (end < rest.size() && !isSep(rest[end])) ++end;
      if (k == 1) parts.volume.push_back('\\');
      parts.volume.append(rest.substr(0, end));
      rest.remove_prefix(end);
      // Only the separator after the server is dropped here; the one after the share yields an
      // empty element, which the loop below skips.
      if (k == 0 && !rest.empty()) rest.remove_prefix(1);
    }
  } else if (hasDriveLetter(p)) {
    parts.volume = std::string(p.substr(0, 2));
    rest.remove_prefix(2);
  }
  if (!parts.unc) parts.rooted = !rest.empty() && isSep(rest[0]);

  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !isSep(rest[end])) ++end;
    std::string_view e = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." cannot be cancelled by the next one, so the relative path "../../a" keeps
      // both. "a/.." cancels out, and "/.." stays at the root.
      if (!parts.elems.empty() && parts.elems.back() != "..") {
        parts.elems.pop_back();
        continue;
      }
      if (parts.rooted) continue;  // nothing above a root
    }
    parts.elems.push_back(e);
  }
  return parts;
}

// "C:foo" is relative to its drive and so not absolute. On Windows, "\x" without a drive is not
// absolute either.
bool isAbsolute(const Parts& parts) {
  if (parts.unc) return true;
  if (!parts.volume.empty()) return parts.rooted;
  return parts.rooted && kRootIsAbsolute;
}

std::mutex lookupMu;
std::function<std::string(std::string_view)> lookupOverride;

}  // namespace

bool hasDriveLetter(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool IsUncPath(std::string_view path) {
  path = util::Trim(path);
  return path.starts_with("\\\\") || path.starts_with("//");
}

DrivePath splitDrivePath(std::string_view path) {
  path = util::Trim(path);
  if (hasDriveLetter(path)) {
    std::string drive{static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))), ':'};
    if (path.size() == 2) return {drive, "\\"};
    if (isSep(path[2])) return {drive, std::string(path.substr(2))};
  }
  return {"", std::string(path)};
}

std::string combineUncPath(std::string_view sharePath, std::string_view localPath) {
  std::string_view share = util::Trim(sharePath);
  while (share.ends_with('\\')) share.remove_suffix(1);
  if (share.empty()) return std::string(util::Trim(localPath));
  std::string rest = splitDrivePath(localPath).rest;
  std::size_t start = rest.find_first_not_of("\\/");
  if (start == std::string::npos) return std::string(share);
  return std::string(share) + "\\" + rest.substr(start);
}

std::string lookupNetworkDriveUNC(std::string_view drive) {
  std::string letter(util::Trim(drive));
  // Accepts "z", "Z:" and "z:\x" alike, since only the first two characters are kept.
  if (!letter.ends_with(':')) letter.push_back(':');
  letter = letter.substr(0, 2);
  if (!hasDriveLetter(letter)) return {};
  letter[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));

  std::function<std::string(std::string_view)> lookup;
  {
    std::lock_guard lk(lookupMu);
    // Copied under the lock and called outside it, so a slow lookup does not block others and an
    // override may itself call the setter.
    lookup = lookupOverride;
  }
  std::string unc = lookup ? lookup(letter) : platform::NetworkDriveUNC(letter);
  return std::string(util::Trim(unc));
}

std::string ResolvePickedPathToUNC(std::string_view path) {
  std::string trimmed(util::Trim(path));
  if (IsUncPath(trimmed)) return trimmed;
  DrivePath dp = splitDrivePath(trimmed);
  if (dp.drive.empty()) return trimmed;
  std::string share = lookupNetworkDriveUNC(dp.drive);
  // "NETWORK" names no share that could replace the drive, so the path keeps its letter.
  if (share.empty() || share == "NETWORK") return trimmed;
  return combineUncPath(share, trimmed);
}

void SetDriveLookupForTesting(std::function<std::string(std::string_view drive)> lookup) {
  std::lock_guard lk(lookupMu);
  lookupOverride = std::move(lookup);
}

std::string cleanPath(std::string_view path) {
  Parts parts = split(path);
  return parts.join(parts.elems.size());
}

bool IsAbsolutePath(std::string_view path) {
  return isAbsolute(split(path));
}

std::optional<std::string> absPath(std::string_view path) {
  if (isAbsolute(split(path))) return cleanPath(path);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  // Doubled separators are collapsed by cleaning, and ".." can climb out of the working directory:
  // "../b" in /srv/a gives /srv/b.
  return cleanPath(cwd.string() + kNativeSep + std::string(path));
}

std::string parentPath(std::string_view path) {
  Parts parts = split(path);
  // Without this check, size() - 1 would wrap around for a root.
  if (parts.elems.empty()) return parts.join(0);
  return parts.join(parts.elems.size() - 1);
}

std::string lastElement(std::string_view path) {
  Parts parts = split(path);
  return parts.elems.empty() ? std::string() : std::string(parts.elems.back());
}

std::string joinPath(std::string_view folder, std::string_view name) {
  // Adding a separator to an empty folder would turn a relative name into a rooted one.
  if (folder.empty()) return cleanPath(name);
  std::string joined(folder);
  if (!isSep(joined.back())) joined.push_back(split(folder).sep());
  return cleanPath(joined.append(name));
}

bool sameAbsPath(std::string_view a, std::string_view b) {
  a = util::Trim(a);
  b = util::Trim(b);
  // Two unset folders must not count as the same folder; the conflict checks rely on this.
  if (a.empty() || b.empty()) return false;
  auto absA = absPath(a);
  auto absB = absPath(b);
  if (absA && absB) return util::ToLower(*absA) == util::ToLower(*absB);
  return util::ToLower(cleanPath(a)) == util::ToLower(cleanPath(b));
}

}  // namespace orvo::sync
