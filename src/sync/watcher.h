#pragma once
// The folder watcher: polls the sync folders once a second and hands every
// new, settled file to the handler of its folder. Its memory of the files
// lives only as long as the watcher.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/throttle.h"
#include "platform/file_state.h"
#include "sync/config.h"
#include "sync/delivery.h"

namespace orvo::sync {

// The agent's own return files in the outbound folder ("T2MDOR.gdt...",
// "Orvo-Beleg-...", any case), which the watcher never parses.
bool istRuecksatzDatei(std::string_view baseName);

// The room of a patient call: the file's base name without its extension.
std::string roomFromFileName(std::string_view baseName);

class Watcher {
 public:
  using FileHandler = std::function<bool(const std::string& path)>;

  inline static constexpr std::chrono::seconds kPollEvery{1};

  // Derives the folders from cfg and creates them (errors are ignored);
  // resolves the outbound and billing watches and logs what is watched.
  Watcher(Config cfg, OutboxTarget target);

  // One scan at once (every file counts as settled), then one per
  // kPollEvery until st fires.
  void Run(std::stop_token st, const Clock& clock);

  // One pass over every watched folder, then the cleanup.
  void Scan(bool start);

  bool handleUpload(const std::string& path);
  bool handleGdt(const std::string& path);
  bool handleOutbound(const std::string& path);
  // Scrubs a billing file into the archive and enqueues its upload.
  bool handleAbrechnung(const std::string& path);

  const std::string& gdtDir() const { return gdtDir_; }
  const std::string& watchDir() const { return watchDir_; }
  const std::string& processedDir() const { return processed_; }
  const std::string& outboundDir() const { return outboundDir_; }
  bool outboundEnabled() const { return outboundEnabled_; }
  const std::string& abrechnungDir() const { return abrechnungDir_; }
  // Times a file's content was hashed since the watcher started.
  uint64_t hashCount() const { return hashCount_; }

 private:
  // A handed-over file. While its size, times and identity stay as they
  // were, later scans skip the hashing. The change time and the identity
  // catch what the modification time misses: a copy tool that keeps the
  // modification time, or another file renamed over the path.
  struct entryState {  // NOLINT(readability-identifier-naming): the per-entry state's established name
    platform::FileState stat;
    std::string hash;
    // The scan that last found the file in place and left it there; cleanup
    // needs no second look at such a file.
    uint64_t keptInScan = 0;
  };

  void scanLogged(bool start);
  bool queued(const std::string& path, const Result<>& enqueued);
  void scanDir(const std::string& dir, const FileHandler& handler, bool start);
  void cleanup();
  Result<std::string> hash(const std::string& path);

  Config cfg_;
  OutboxTarget target_;
  std::string gdtDir_, watchDir_, processed_;
  std::string outboundDir_, outboundProcessed_;
  bool outboundEnabled_ = false;
  std::string abrechnungDir_, abrechnungProcessed_;
  bool abrechnungEnabled_ = false;
  std::map<std::string, uint64_t> seenSize_;
  std::map<std::string, entryState> enqueued_;
  uint64_t hashCount_ = 0;
  uint64_t scanNo_ = 0;
  // The watched folders this scan could not list.
  std::set<std::string> unreachable_;
  // The error of this scan's last failed enqueue; empty when none failed.
  std::string queueError_;
  LogThrottle throttle_;
};

}  // namespace orvo::sync
