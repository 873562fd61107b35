#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/commands.h"
#include "app/wiring.h"
#include "core/config.h"
#include "core/logx.h"
#include "core/tasks.h"
#include "fhir/fhir.h"
#include "httpapi/server.h"
#include "kiosk/tracker.h"
#include "net/client.h"
#include "nfc/service.h"
#include "platform/shutdown_signal.h"
#include "sync/runtime.h"
#include "sync/smb.h"
#include "sync/snapshot.h"

namespace orvo::app {

namespace {
const logx::Logger kLog("orvo-local");

// The listener's outcome, handed over once; the listener never blocks on it.
struct ListenerResult {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<>> value;
};
}  // namespace

int runServer() {
  platform::ShutdownSignal signal;
  std::stop_token stop = signal.token();

  // The share is connected again before anything opens the sync folders.
  if (auto boot = sync::EnsureSmbMappingOnBoot(); boot.error) {
    kLog.Warn("SMB remap on boot skipped", logx::Meta{{"error", boot.error->message}});
  } else if (boot.applied) {
    kLog.Info("SMB mapping re-applied on boot");
  }

  kiosk::Tracker tracker;
  kiosk::StaffCode staffCode(config::StaffCodePath());
  // Background tasks that routes start; joined before this function returns.
  TaskGroup tasks;
  httpapi::Server server;
  // Requests that outlast the shutdown grace are most likely waiting on an
  // outgoing call; ending those calls lets their handlers return.
  server.OnGraceExpired(http::AbortAllTransfers);
  auto& mux = server.Mux();
  mux.Handle("/health", healthHandler(config::ReadLocalVersion(config::OrvoHome())));
  RegisterRoutes(mux, tasks, tracker, staffCode);
  server.RegisterStaticAndSPA();

  auto result = std::make_shared<ListenerResult>();
  std::jthread listener([&server, result, stop] {
    Result<> r = server.ListenAndServe(stop);
    std::lock_guard lk(result->mu);
    result->value = std::move(r);
    result->cv.notify_all();
  });

  SystemClock().SleepFor(std::chrono::milliseconds(300), stop);
  sync::StartRuntime(stop);
  fhir::StartPoller(stop);
  fhir::StartKeySync(stop);
  nfc::Start(stop);
  StartOutboxWorker(stop);
  tasks.Spawn("setup snapshot", [](std::stop_token) { sync::ReportSetupSnapshotIfReady(); });

  std::unique_lock lk(result->mu);
  result->cv.wait(lk, stop, [&] { return result->value.has_value(); });
  // The signal wins even when the listener, ending on the same signal, has
  // already handed over its result.
  if (stop.stop_requested()) {
    kLog.Info("Shutdown signal received");
    sync::StopRuntime();
    result->cv.wait(lk, [&] { return result->value.has_value(); });
  } else {
    if (!*result->value) {
      kLog.Error("HTTP server error", logx::Meta{{"error", result->value->error().message}});
    }
    sync::StopRuntime();
  }
  lk.unlock();
  listener.join();
  // Nothing outlives the server: calls still in flight end, then every
  // background thread is joined.
  http::AbortAllTransfers();
  tasks.Join();
  fhir::StopBackground();
  nfc::Stop();
  StopOutboxWorker();
  return 0;
}

}  // namespace orvo::app
