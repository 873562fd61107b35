#include "cloud/cert.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/config.h"
#include "core/json.h"
#include "core/logx.h"
#include "core/util.h"
#include "platform/file_state.h"
#include "platform/files.h"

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
// credential on every request, so this is a plain read without streams.
std::optional<std::string> readSmallFile(const fs::path& path) { return platform::ReadSmallFile(path); }

// What one candidate file says: its token (empty when it names none) or a
// warning why it was skipped.
struct FileVerdict {
  std::string token;
  std::string warning;
};

FileVerdict judge(const fs::path& path, const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return {{}, e.what()};
  }
  if (doc.is_null()) return {};
  auto token = doc.is_object() ? doc.find("token") : doc.end();
  if (!doc.is_object() || (token != doc.end() && !token->is_string() && !token->is_null())) {
    return {{}, "unexpected JSON shape in " + path.string()};
  }
  if (token != doc.end() && token->is_string()) return {token->get<std::string>(), {}};
  return {};
}

// The proxy asks for the credential on every request so that a new enrollment
// counts at once. The parsed verdict of each candidate file is kept under the
// file's state (which file it is, its size, modification and change time to
// the nanosecond), so a request costs one stat per candidate while the file
// stays as it is.
//
// File times tick in coarse steps, so a file written twice within one step
// with the same size keeps its state. A kept verdict is therefore only used
// once it was read at least the settle window after its state was first seen:
// by then every write that could have left that state behind is over. Until
// then every request reads the file again.
std::atomic<std::int64_t> settleNs{2'000'000'000};

class VerdictCache {
 public:
  using Clock = std::chrono::steady_clock;

  std::optional<FileVerdict> Find(const std::string& path, const platform::FileState& state) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !it->second.settled || !(it->second.state == state)) {
      return std::nullopt;
    }
    return it->second.verdict;
  }

  // The verdict of a read that began at readStart, after the stat that gave state.
  void Store(const std::string& path, const platform::FileState& state, Clock::time_point readStart,
             const FileVerdict& verdict) {
    const std::chrono::nanoseconds window(settleNs.load(std::memory_order_relaxed));
    std::lock_guard lk(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.state == state)) {
      entries_.insert_or_assign(path, Entry{state, Clock::now(), false, verdict});
      return;
    }
    it->second.verdict = verdict;
    it->second.settled = readStart - it->second.firstSeen >= window;
  }

  void Forget(const std::string& path) {
    std::lock_guard lk(mu_);
    entries_.erase(path);
  }

 private:
  struct Entry {
    platform::FileState state;
    Clock::time_point firstSeen;
    bool settled = false;
    FileVerdict verdict;
  };

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

VerdictCache& verdictCache() {
  static VerdictCache cache;
  return cache;
}

// The verdict on one candidate file, nothing when it cannot be read.
std::optional<FileVerdict> verdictOf(const fs::path& path) {
  auto& cache = verdictCache();
  auto state = platform::StatFile(path);
  if (!state) {
    cache.Forget(path.native());
    return std::nullopt;
  }
  // Only regular files are kept; anything else is read as it comes.
  if (state->regular) {
    if (auto hit = cache.Find(path.native(), *state)) return hit;
  }
  const auto readStart = VerdictCache::Clock::now();
  auto text = readSmallFile(path);
  if (!text) {
    cache.Forget(path.native());
    return std::nullopt;
  }
  FileVerdict verdict = judge(path, *text);
  if (state->regular) cache.Store(path.native(), *state, readStart, verdict);
  return verdict;
}

}  // namespace

std::string LoadToken() {
  for (const auto& path : config::CertificateTokenCandidates()) {
    auto verdict = verdictOf(path);
    if (!verdict) continue;
    if (!verdict->warning.empty()) {
      kLog.Warn("Failed to load token", logx::Meta{{"error", verdict->warning}});
      continue;
    }
    if (!verdict->token.empty()) return verdict->token;
  }
  return {};
}

void SetCredentialSettleWindow(std::chrono::nanoseconds window) {
  settleNs.store(window.count(), std::memory_order_relaxed);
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
