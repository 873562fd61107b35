#include "core/util.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace orvo::util {

namespace fs = std::filesystem;

std::string NewUUID() {
  unsigned char b[16] = {};
  // A failing random source is not reported: the identifier is then weak but present.
  (void)RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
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
  return HexLower(std::span<const unsigned char>(md, len));
}

namespace {
std::tm UtcParts(Clock::time_point t, long long* millis) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  long long secs = ms / 1000;
  long long frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  if (millis) *millis = frac;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}
}  // namespace

std::string FormatISO(Clock::time_point t) {
  long long ms = 0;
  std::tm tm = UtcParts(t, &ms);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string FormatDate(Clock::time_point t) {
  std::tm tm = UtcParts(t, nullptr);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string NowISO(const Clock& clock) { return FormatISO(clock.Now()); }

namespace {
constexpr std::string_view kTempSuffix = ".tmp";

Error ErrnoError(std::string_view what, const fs::path& p) {
  int e = errno;
  ErrorCode code = e == ENOENT   ? ErrorCode::NotFound
                   : e == EACCES || e == EPERM ? ErrorCode::PermissionDenied
                                               : ErrorCode::Unavailable;
  return Error{code, fmt::format("{} {}: {}", what, p.string(), std::strerror(e))};
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}
}  // namespace

Result<> AtomicWriteFile(const fs::path& path, std::string_view bytes, fs::perms perms) {
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(ErrorCode::Unavailable, fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  }
  // A fresh name per write: two writers of the same file (threads or
  // processes) never share a temporary file, so each rename moves one
  // writer's complete bytes into place.
  std::string tmp = path.string() + ".XXXXXX" + std::string(kTempSuffix);
  int fd = ::mkostemps(tmp.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("create temporary file for", path));
  auto fail = [&](std::string_view what, const fs::path& p) {
    Error err = ErrnoError(what, p);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // mkostemps creates the file 0600; the mode asked for is set exactly,
  // without the umask.
  if (::fchmod(fd, static_cast<mode_t>(perms) & 07777) != 0) return fail("chmod", tmp);
  if (!WriteAll(fd, bytes)) return fail("write", tmp);
  if (::fsync(fd) != 0) return fail("fsync", tmp);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path);
  SyncDir(dir);
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return Fail(ErrorCode::NotFound, "no such file: " + path.string());
    return Fail(ErrorCode::PermissionDenied, "cannot read " + path.string());
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(ErrorCode::Unavailable, "read failed: " + path.string());
  return std::move(ss).str();
}

std::string_view Trim(std::string_view s) {
  auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace orvo::util
