// Stopping and starting the agent around the swap, through the service
// control the watchdog uses as well. A stop that fails ends the update
// before the swap (the old agent may still be running from current/); a
// failed start is only logged, as the health wait judges it.

#include "core/logx.h"
#include "core/settings.h"
#include "platform/service_control.h"
#include "update/update.h"

namespace orvo::update {

namespace {

const logx::Logger kLog("updater");

void report(const char* action, const platform::RunResult& r) {
  if (r.success) return;
  kLog.Warn(action, {{"error", r.error ? r.error->message : ""}, {"stderr", r.stderr_text}});
}

std::unique_ptr<platform::Services> services() {
  return platform::SystemServices(platform::ServiceUnits{.agent = settings::ServiceUnit()});
}

}  // namespace

Result<> StopServices() {
  auto r = services()->stopForUpdate();
  if (r.success) return {};
  report("Stopping the agent failed", r);
  return Fail(ErrorCode::Unavailable, "stopping the agent failed: " + platform::FailureText(r));
}
void StartServices() { report("Starting the agent failed", services()->startAfterUpdate()); }

}  // namespace orvo::update
