#pragma once
// The state of the sync runtime: one process-wide record that the runtime
// writes and the status route and heartbeat read.

#include <string>
#include <vector>

#include "core/json.h"

namespace orvo::sync {

struct RuntimeStatus {
  bool Running = false;
  std::string Reason;               // why the runtime is not running
  std::vector<std::string> Failed;  // folders that failed the access check
  // While running: the watched folders the last scan could not list, and the
  // error of the last enqueue when it failed (a full disk); files wait in
  // their folders until it clears.
  std::vector<std::string> Unreachable;
  std::string QueueError;

  bool operator==(const RuntimeStatus&) const = default;
};

// Replaces the whole record.
void setRuntimeStatus(bool running, std::string reason, std::vector<std::string> failed);
// Sets the watcher's part of the record (Unreachable, QueueError).
void setWatchStatus(std::vector<std::string> unreachable, std::string queueError);
// A copy of the record.
RuntimeStatus PublicRuntimeStatus();

// {"running": ..., "reason": ..., "failed": [...], "unreachable": [...],
// "queueError": ...}; every member but running only when not empty.
json RuntimeStatusJSON(const RuntimeStatus& status);

}  // namespace orvo::sync
