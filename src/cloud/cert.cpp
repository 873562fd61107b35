#include "cloud/cert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/config.h"
#include "core/json.h"
#include "core/logx.h"
#include "core/util.h"

namespace orvo::cert {

namespace fs = std::filesystem;

namespace {

const logx::Logger kLog("cert");

// Writers and removers of the credential file take turns: the atomic write's
// temporary file is named per process, so two writers at once would share it.
std::mutex& fileMutex() {
  static std::mutex mu;
  return mu;
}

// The whole file, or nothing when it cannot be read. The proxy reads the
// credential on every request, so this is plain read(2) without streams, and a
// short read ends it (a regular file reads short only at its end). Opened
// non-blocking, so a FIFO at that path cannot hang the caller.
std::optional<std::string> readSmallFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Read through a stack buffer: the credential file fits in one chunk, and a
  // large heap buffer per request costs the allocator more than the read.
  char chunk[4096];
  std::string out;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(chunk, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof chunk) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string LoadToken() {
  for (const auto& path : config::CertificateTokenCandidates()) {
    auto text = readSmallFile(path);
    if (!text) continue;
    json doc;
    try {
      doc = json::parse(*text);
    } catch (const json::exception& e) {
      kLog.Warn("Failed to load token", logx::Meta{{"error", e.what()}});
      continue;
    }
    if (doc.is_null()) continue;
    auto token = doc.is_object() ? doc.find("token") : doc.end();
    if (!doc.is_object() || (token != doc.end() && !token->is_string() && !token->is_null())) {
      kLog.Warn("Failed to load token",
                logx::Meta{{"error", "unexpected JSON shape in " + path.string()}});
      continue;
    }
    if (token != doc.end() && token->is_string() && !token->get<std::string>().empty())
      return token->get<std::string>();
  }
  return {};
}

bool SaveToken(std::string_view token) {
  if (token.empty()) return false;
  ordered_json doc{{"token", std::string(token)}};
  std::lock_guard lk(fileMutex());
  auto written = util::AtomicWriteFile(config::CertificateTokenPath(), DumpJSON(doc, 2),
                                       fs::perms::owner_read | fs::perms::owner_write);
  if (!written) {
    kLog.Error("Failed to save token", logx::Meta{{"error", written.error().message}});
    return false;
  }
  return true;
}

bool ClearToken() {
  std::lock_guard lk(fileMutex());
  fs::path path = config::CertificateTokenPath();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  if (!fs::remove(path, ec) || ec) {
    if (!ec) return false;  // removed meanwhile by someone else
    kLog.Error("Failed to clear token file",
               logx::Meta{{"error", "remove " + path.string() + ": " + ec.message()}});
    return false;
  }
  return true;
}

}  // namespace orvo::cert
