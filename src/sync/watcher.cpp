/*
 * Polls the configured folders and hands each settled file to the handler of its folder, which
 * queues it in the outbox or moves it to an error folder. A scan lists a folder, compares each
 * file with what is remembered by path, and records a file only when its handler returns true.
 * Cleanup then forgets files that have gone, and the watch status is published if it changed. Run
 * does one scan at once and then one per tick until it is stopped.
 */
#include "sync/watcher.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/logx.h"
#include "core/util.h"
#include "gdt/gdt.h"
#include "sync/folders.h"
#include "sync/paths.h"
#include "sync/status.h"
#include "sync/ticker.h"

namespace orvo::sync {

namespace fs = std::filesystem;

namespace {

const logx::Logger kLog("orvo-sync");

// An empty path stays empty, which scanDir takes as a folder not to scan; a path that cannot be
// made absolute is used as given.
std::string absOrSame(std::string_view path) {
  if (path.empty()) return {};
  return absPath(path).value_or(std::string(path));
}

// Failure is ignored here: a folder that still cannot be listed shows up as unreachable in the
// scan.
void makeDirs(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         util::ToLower(s.substr(0, prefix.size())) == util::ToLower(prefix);
}

std::string baseName(const std::string& path) {
  return fs::path(path).filename().string();
}

}  // namespace

// The handler's answer after an enqueue: a file whose item did not reach the
// outbox is not recorded, so it stays where it is and a later scan offers it
// again. A full disk fails every file of every scan: one line a minute.
bool Watcher::queued(const std::string& path, const Result<>& enqueued) {
  if (enqueued) return true;
  // Kept even when the throttle holds back the log line, so the status still shows the error.
  queueError_ = enqueued.error().message;
  long left = 0;
  if (throttle_.Allow("enqueue", &left)) {
    logx::Meta meta{{"file", baseName(path)}, {"error", enqueued.error().message}};
    if (left > 0) meta["suppressed"] = left;
    kLog.Error("Outbox enqueue failed; file stays for a later scan", meta);
  }
  return false;
}

// Matches the start of the name in any case, so "t2mdor.GDT" and "T2MDOR.gdt.bak" both count. The
// outbound handler records such files without queuing an order.
bool istRuecksatzDatei(std::string_view baseName) {
  return startsWithIgnoreCase(baseName, "T2MDOR.gdt") ||
         startsWithIgnoreCase(baseName, "Orvo-Beleg-");
}

// Cuts at the last dot only: "Room.2.gdt" gives "Room.2", and a name without a dot is returned
// whole.
std::string roomFromFileName(std::string_view baseName) {
  auto dot = baseName.rfind('.');
  return std::string(dot == std::string_view::npos ? baseName : baseName.substr(0, dot));
}

Watcher::Watcher(Config cfg, OutboxTarget target)
    : cfg_(std::move(cfg)), target_(std::move(target)) {
  gdtDir_ = absOrSame(cfg_.GdtFolder);
  watchDir_ = absOrSame(cfg_.WatchFolder);
  processed_ = absOrSame(cfg_.ProcessedFolder);
  for (const auto& d : {gdtDir_, watchDir_, processed_}) makeDirs(d);

  // The outbound and billing folders are taken over only when their resolver enables them; Scan
  // checks the same flags.
  WatchFolders outbound = resolveOutboundWatch(cfg_);
  if (outbound.enabled) {
    outboundEnabled_ = true;
    outboundDir_ = outbound.dir;
    outboundProcessed_ = outbound.processed;
    makeDirs(outboundDir_);
    makeDirs(outboundProcessed_);
  }
  WatchFolders billing = resolveAbrechnungWatch(cfg_);
  if (billing.enabled) {
    abrechnungEnabled_ = true;
    abrechnungDir_ = billing.dir;
    abrechnungProcessed_ = billing.processed;
    makeDirs(abrechnungDir_);
    makeDirs(abrechnungProcessed_);
  }

  kLog.Info("Watching GDT", {{"dir", gdtDir_}});
  kLog.Info("Watching uploads", {{"dir", watchDir_}});
  if (outboundEnabled_) kLog.Info("Watching outbound", {{"dir", outboundDir_}});
  if (abrechnungEnabled_) kLog.Info("Watching Abrechnung", {{"dir", abrechnungDir_}});
}

void Watcher::Run(std::stop_token st, const Clock& clock) {
  Ticker ticker(clock, kPollEvery);
  scanLogged(true);
  while (ticker.Wait(st)) scanLogged(false);
}

// An exception ends this pass only; the loop in Run goes on with the next tick.
void Watcher::scanLogged(bool start) {
  try {
    Scan(start);
  } catch (const std::exception& e) {
    kLog.Error("Watcher scan failed", {{"error", e.what()}});
  }
}

void Watcher::Scan(bool start) {
  ++scanNo_;
  // The last scan's findings are set aside so that the end of this one can tell what changed. The
  // clear calls are needed because a moved-from object has no guaranteed content.
  std::set<std::string> wasUnreachable = std::move(unreachable_);
  unreachable_.clear();
  std::string hadQueueError = std::move(queueError_);
  queueError_.clear();
  if (cfg_.UploadEnabled) {
    scanDir(
        watchDir_, [this](const std::string& p) { return handleUpload(p); }, start);
  }
  scanDir(
      gdtDir_, [this](const std::string& p) { return handleGdt(p); }, start);
  if (outboundEnabled_) {
    scanDir(
        outboundDir_, [this](const std::string& p) { return handleOutbound(p); }, start);
  }
  if (abrechnungEnabled_) {
    scanDir(
        abrechnungDir_, [this](const std::string& p) { return handleAbrechnung(p); }, start);
  }
  // Has to follow the folder scans, since it relies on the unreachable folders and scan marks they
  // have just set.
  cleanup();

  for (const auto& dir : unreachable_) {
    long left = 0;
    // All folders share one throttle key, so a line held back for one folder can be counted in the
    // line of another.
    if (throttle_.Allow("unreachable", &left)) {
      logx::Meta meta{{"dir", dir}};
      if (left > 0) meta["suppressed"] = left;
      kLog.Warn("Watched folder unreachable; its files wait until it is back", meta);
    }
  }
  for (const auto& dir : wasUnreachable)
    if (!unreachable_.contains(dir)) kLog.Info("Watched folder reachable again", {{"dir", dir}});
  if (unreachable_.empty()) throttle_.Reset("unreachable");
  if (queueError_.empty() && !hadQueueError.empty()) {
    throttle_.Reset("enqueue");
    kLog.Info("Outbox enqueue works again");
  }
  if (unreachable_ != wasUnreachable || queueError_ != hadQueueError)
    setWatchStatus({unreachable_.begin(), unreachable_.end()}, queueError_);
}

Result<std::string> Watcher::hash(const std::string& path) {
  ++hashCount_;
  return hashFileContent(path);
}

void Watcher::scanDir(const std::string& dir, const FileHandler& handler, bool start) {
  if (dir.empty()) return;
  std::error_code ec;
  // Names are collected before any handler runs, because handlers may move files out of the folder
  // being listed.
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    // Away (a file server, a share): what the watcher knows of its files
    // stays until it is back, so they are not offered a second time.
    unreachable_.insert(dir);
    return;
  }
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    std::string path = (fs::path(dir) / name).string();
    auto stat = platform::StatFile(path);
    // The file may have vanished since the listing, or may not be a regular file.
    if (!stat || !stat->regular) continue;
    uint64_t size = stat->size;

    std::optional<std::string> digest;
    if (auto it = enqueued_.find(path); it != enqueued_.end()) {
      // The file handed over, delivered while its folder was away: it goes
      // now instead of being offered again.
      auto leftover = [&] {
        if (!TakeDeliveredLeftover(path)) return false;
        std::error_code removeEc;
        fs::remove(path, removeEc);
        enqueued_.erase(it);
        seenSize_.erase(path);
        return true;
      };
      // An unchanged stat is taken as unchanged content, which spares reading every waiting file
      // on each poll. The scan mark also spares cleanup a lookup.
      if (it->second.stat == *stat) {
        if (leftover()) continue;
        it->second.keptInScan = scanNo_;
        continue;
      }
      // Only an equal size needs the hash. A recorded file of 1200 bytes that now has 1300 has
      // surely changed and goes straight on to the size check.
      if (it->second.stat.size == size) {
        auto h = hash(path);
        if (!h) continue;
        if (*h == it->second.hash) {
          if (leftover()) continue;
          // Touched or replaced by the same content: remember the new
          // state, so the next scans skip the hashing again.
          it->second.stat = *stat;
          it->second.keptInScan = scanNo_;
          continue;
        }
        // Same size but new content: the digest is kept so that the file is not read twice in this
        // scan.
        digest = std::move(*h);
      }
    }

    // A file still being written must show the same size in two scans. Seen at 4096, then 9000,
    // then 9000 bytes, it is handled in the third. The start scan skips this wait and takes files
    // as it finds them.
    if (!start) {
      auto seen = seenSize_.find(path);
      uint64_t before = seen == seenSize_.end() ? 0 : seen->second;
      if (size != before) {
        seenSize_[path] = size;
        continue;
      }
    }

    if (!digest) {
      auto h = hash(path);
      // An unreadable file, perhaps locked by its writer, is left for the next scan.
      if (!h) continue;
      digest = std::move(*h);
    }
    if (handler(path)) {
      (void)TakeDeliveredLeftover(path);  // a new file under the name of a delivered one
      // Recorded only after the handler accepted the file; a false result leaves no entry, so a
      // file still in place is offered again.
      enqueued_[path] = entryState{*stat, std::move(*digest)};
      seenSize_.erase(path);
    }
  }
}

// Drops what is remembered of files that are gone, so a later file under the same path counts as
// new.
void Watcher::cleanup() {
  auto gone = [](const std::string& path) {
    std::error_code ec;
    // A failed lookup is not proof of absence; only a clear "does not exist" counts as gone.
    return !fs::exists(path, ec) && !ec;
  };
  auto inUnreachable = [&](const std::string& path) {
    return unreachable_.contains(fs::path(path).parent_path().string());
  };
  std::erase_if(enqueued_, [&](const auto& kv) {
    // Found in place by this scan's stat: still there.
    if (kv.second.keptInScan == scanNo_ || inUnreachable(kv.first) || !gone(kv.first)) return false;
    seenSize_.erase(kv.first);
    return true;
  });
  // Also covers files that never got an entry, such as those a handler moved to the error folder.
  std::erase_if(seenSize_, [&](const auto& kv) { return gone(kv.first); });
}

// Files other than PDFs return true without being queued, so they are recorded and not looked at
// again until they change. The extension may be in any case.
bool Watcher::handleUpload(const std::string& path) {
  std::string lower = util::ToLower(path);
  if (lower.size() >= 4 && lower.ends_with(".pdf"))
    return queued(path, EnqueueDocumentUpload(path, processed_, target_));
  return true;
}

// A file that cannot be parsed or names no patient is moved aside and returns false, as its old
// path should not be remembered. The room comes from the file name, not from the record.
bool Watcher::handleGdt(const std::string& path) {
  std::string base = baseName(path);
  auto info = gdt::ParseFile(path);
  if (!info) {
    kLog.Error("GDT parsing failed", {{"file", base}, {"error", info.error().message}});
    MoveToErrorFolder(path, "parse failed");
    return false;
  }
  if (!info->HasPatient()) {
    kLog.Error("GDT without patient", {{"file", base}});
    MoveToErrorFolder(path, "no patient in record");
    return false;
  }
  return queued(path, EnqueuePatientCall(info->FirstName, info->LastName, info->BirthDate,
                                         roomFromFileName(base), path, target_));
}

bool Watcher::handleOutbound(const std::string& path) {
  std::string base = baseName(path);
  // Checked before parsing, so these files are neither read as orders nor moved to the error
  // folder.
  if (istRuecksatzDatei(base)) return true;
  auto info = gdt::ParseOutboundFile(path);
  if (!info) {
    kLog.Error("Outbound GDT parsing failed", {{"file", base}, {"error", info.error().message}});
    MoveToErrorFolder(path, "parse failed");
    return false;
  }
  if (!info->IsValid()) {
    kLog.Error("Outbound GDT invalid", {{"file", base}});
    MoveToErrorFolder(path, "invalid record");
    return false;
  }
  return queued(path, EnqueueOutboundOrder(path, outboundProcessed_, *info, target_));
}

}  // namespace orvo::sync
