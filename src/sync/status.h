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

  bool operator==(const RuntimeStatus&) const = default;
};

// Replaces the whole record.
void setRuntimeStatus(bool running, std::string reason, std::vector<std::string> failed);
// A copy of the record.
RuntimeStatus PublicRuntimeStatus();

// {"running": ..., "reason": ..., "failed": [...]}; reason and failed only
// when not empty.
json RuntimeStatusJSON(const RuntimeStatus& status);

}  // namespace orvo::sync
