#pragma once
// Small helpers shared by every module: identifiers, timestamps, atomic writes.

#include <cctype>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace orvo::util {

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string NewUUID();

// Lower-case hexadecimal of bytes, two digits each.
std::string HexLower(std::span<const unsigned char> bytes);
// The SHA-256 digest of bytes as 64 lower-case hexadecimal digits.
Result<std::string> Sha256Hex(std::string_view bytes);

// UTC time with milliseconds and a Z suffix: 2025-03-01T08:15:30.123Z.
std::string NowISO(const Clock& clock = SystemClock());
std::string FormatISO(Clock::time_point t);
// The UTC date of t as YYYY-MM-DD.
std::string FormatDate(Clock::time_point t);

// Replaces path so that readers see either the old or the new content, with
// exactly the permission bits perms. Every call writes its own temporary file
// <path>.XXXXXX.tmp (random letters) in the same folder, so concurrent writers
// of one file never mix their bytes; the temporary file is fsynced before the
// rename and the folder after it, so a power cut never leaves a truncated file
// behind, and it is removed on every failure.
Result<> AtomicWriteFile(const std::filesystem::path& path, std::string_view bytes,
                         std::filesystem::perms perms);

// Reads a whole file; NotFound when it does not exist.
Result<std::string> ReadFile(const std::filesystem::path& path);

// s without leading and trailing ASCII white space (blank, \t \n \v \f \r):
// the trim of header fields and of the configuration and path settings.
// Unicode white space in text from outside is trimmed by utf8::TrimSpace.
// Both inline, so that the settings (core/settings.h), which sit below the
// rest of core, use them without linking it.
inline std::string_view Trim(std::string_view s) {
  auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace orvo::util
