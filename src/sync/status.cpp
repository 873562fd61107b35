/*
 * Keeps one runtime record behind a reader-writer lock: setters replace fields under the exclusive
 * lock, and readers get a copy they can use without it. The watcher's part must be set after the
 * runtime's part, which clears it.
 */
#include "sync/status.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvo::sync {
namespace {

std::shared_mutex statusMu;
RuntimeStatus status;

}  // namespace

void setRuntimeStatus(bool running, std::string reason, std::vector<std::string> failed) {
  std::unique_lock lk(statusMu);
  // The two empty members drop unreachable folders and queue errors left from an earlier run.
  status = RuntimeStatus{running, std::move(reason), std::move(failed), {}, {}};
}

void setWatchStatus(std::vector<std::string> unreachable, std::string queueError) {
  std::unique_lock lk(statusMu);
  status.Unreachable = std::move(unreachable);
  status.QueueError = std::move(queueError);
}

RuntimeStatus PublicRuntimeStatus() {
  std::shared_lock lk(statusMu);
  return status;
}

json RuntimeStatusJSON(const RuntimeStatus& s) {
  json out = {{"running", s.Running}};
  if (!s.Reason.empty()) out["reason"] = s.Reason;
  if (!s.Failed.empty()) out["failed"] = s.Failed;
  if (!s.Unreachable.empty()) out["unreachable"] = s.Unreachable;
  if (!s.QueueError.empty()) out["queueError"] = s.QueueError;
  return out;
}

}  // namespace orvo::sync
