/*
 * Provides random identifiers, digests, UTC timestamps and whole-file reads and writes. Binary
 * results become text through HexLower, and both time formats split the time point through
 * utcParts, so they agree on the day. The digest and file functions report failure through Result,
 * which callers have to check before using the value.
 */
#include "core/util.h"

#include <openssl/rand.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace orvo::util {

namespace fs = std::filesystem;

std::string NewUUID() {
  unsigned char b[16] = {};
  // A failing random source is not reported: the identifier is then weak but present.
  (void)RAND_bytes(b, sizeof b);
  // Puts the version 4 in the high half and keeps the random low half: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, the UUID variant: 0xff becomes 0xbf, so this digit is 8, 9, a or
  // b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::span<const unsigned char> all(b);
  return HexLower(all.first(4)) + '-' + HexLower(all.subspan(4, 2)) + '-' + HexLower(all.subspan(6, 2)) +
         '-' + HexLower(all.subspan(8, 2)) + '-' + HexLower(all.subspan(10));
}

std::string HexLower(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High half first: 0xa7 gives "a", then "7".
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

Result<std::string> Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    return Fail(ErrorCode::Internal, "SHA-256 failed");
  // md has room for the largest digest; only the len bytes written, 32 for SHA-256, are converted.
  return HexLower(std::span<const unsigned char>(md, len));
}

namespace {
// The UTC calendar date and time of day of t, to the millisecond.
struct UtcParts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::milliseconds> time;
};

UtcParts utcParts(Clock::time_point t) {
  // floor rounds towards the past, also before 1970, so the time of day is never negative: 1 ms
  // before the epoch gives 1969-12-31 and 23:59:59.999.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch());
  auto day = std::chrono::floor<std::chrono::days>(ms);
  return {std::chrono::year_month_day(std::chrono::sys_days(day)),
          std::chrono::hh_mm_ss<std::chrono::milliseconds>(ms - day)};
}
}  // namespace

std::string FormatISO(Clock::time_point t) {
  UtcParts p = utcParts(t);
  // Fixed widths with leading zeros make the texts of four-digit years sort in time order.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", int(p.date.year()),
                     unsigned(p.date.month()), unsigned(p.date.day()), p.time.hours().count(),
                     p.time.minutes().count(), p.time.seconds().count(), p.time.subseconds().count());
}

std::string FormatDate(Clock::time_point t) {
  UtcParts p = utcParts(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", int(p.date.year()), unsigned(p.date.month()),
                     unsigned(p.date.day()));
}

std::string NowISO(const Clock& clock) { return FormatISO(clock.Now()); }

Result<> AtomicWriteFile(const fs::path& path, std::string_view bytes, fs::perms perms) {
  fs::path dir = path.parent_path();
  // A bare file name has no parent path, so there is no folder to create.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(ErrorCode::Unavailable, fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  }
  // A fresh temporary name per write: two writers of the same file (threads
  // or processes) never share one, so each rename moves one writer's
  // complete bytes into place.
  return platform::ReplaceFile(path, bytes, perms);
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // The stream does not say why opening failed, so a second look separates a missing file from
    // one that cannot be opened.
    if (!fs::exists(path, ec)) return Fail(ErrorCode::NotFound, "no such file: " + path.string());
    return Fail(ErrorCode::PermissionDenied, "cannot read " + path.string());
  }
  std::ostringstream ss;
  // An empty file sets the fail bit of ss, which is not consulted, so the result is an empty
  // string and no error.
  ss << in.rdbuf();
  if (in.bad()) return Fail(ErrorCode::Unavailable, "read failed: " + path.string());
  return std::move(ss).str();
}

}  // namespace orvo::util
