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
  status = RuntimeStatus{running, std::move(reason), std::move(failed)};
}

RuntimeStatus PublicRuntimeStatus() {
  std::shared_lock lk(statusMu);
  return status;
}

json RuntimeStatusJSON(const RuntimeStatus& s) {
  json out = {{"running", s.Running}};
  if (!s.Reason.empty()) out["reason"] = s.Reason;
  if (!s.Failed.empty()) out["failed"] = s.Failed;
  return out;
}

}  // namespace orvo::sync
