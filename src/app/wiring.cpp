/*
 * Connects the modules at start and mounts their routes. InstallHooks stores callbacks that lower
 * modules later call to reach higher ones, such as the purge reaching the station configuration,
 * and fails if a connection is still open. RegisterRoutes gives some modules further callbacks
 * that spawn background tasks, so a request handler can start slow work and still answer. The
 * outbox worker has a start and a stop of its own.
 */
#include "app/wiring.h"

#include "certapi/certapi.h"
#include "cloud/cert.h"
#include "cloud/identity.h"
#include "cloud/proxy.h"
#include "core/terminal_error_report.h"
#include "core/wiring.h"
#include "fhir/fhir.h"
#include "httpapi/guard.h"
#include "httpapi/json_io.h"
#include "kiosk/staff_routes.h"
#include "nfc/routes.h"
#include "outbox/outbox.h"
#include "sync/delivery.h"
#include "sync/routes.h"
#include "sync/runtime.h"
#include "sync/smb.h"
#include "sync/snapshot.h"
#include "t2med/config.h"
#include "t2med/routes.h"
#include "t2med/setup.h"
#include "t2med/terminal_error.h"

namespace orvo::app {

Result<> InstallHooks() {
  sync::RegisterOutboxKinds();
  t2med::RegisterOutboxKinds();
  sync::SetTokenSource([] { return cert::LoadToken(); });
  identity::SetPurgeHooks({.deleteT2medConfig = [] { t2med::DeleteConfig(); },
                           .clearSmbMapping = [] { sync::ClearSmbMapping(); }});
  sync::SetSnapshotSources({.t2medSetupExists = [] { return t2med::SetupExists(); },
                            .t2medFields = [] { return t2med::SnapshotFields(); }});
  // The station setup runs this on a task of its own once a setup completes.
  t2med::SetSetupCompletedHook([] { sync::ReportSetupSnapshotIfReady(); });
  // Failures that the cloud should hear about go through the outbox.
  SetTerminalErrorReporter([](const TerminalErrorReport& r) { t2med::QueueTerminalError(r); });

  // Asked last, because a hook set after this call would still be listed as open.
  std::vector<std::string> missing = wiring::Unconnected();
  if (missing.empty()) return {};
  std::string names;
  // The separator goes before each name but the first: "a" and "b" become "a, b".
  for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
  return Fail(ErrorCode::Internal, "not connected at start: " + names);
}

// The lambdas that spawn hold tasks by reference, so the group must outlive the handlers and hooks
// that keep them.
void RegisterRoutes(http::Router& mux, TaskGroup& tasks, kiosk::Tracker& tracker, kiosk::StaffCode& staffCode) {
  certapi::Register(mux, {.setupExists = [] { return t2med::SetupExists(); },
                          .onRegistered = [&tasks] {
                            tasks.Spawn("flush terminal errors", [](std::stop_token) { t2med::FlushTerminalErrors(); });
                          }});
  proxy::Register(mux);
  kiosk::Register(mux, tracker);
  kiosk::RegisterStaffCode(mux, staffCode);
  // A completed setup, by the sync routes or the station setup, reports the
  // setup snapshot in the background.
  auto reportSnapshot = [&tasks] {
    // Spawned rather than called, so the caller need not wait for the report.
    tasks.Spawn("setup snapshot", [](std::stop_token) { sync::ReportSetupSnapshotIfReady(); });
  };
  sync::SetRouteExtensions({.reportSetupSnapshot = reportSnapshot});
  mux.Handle("/sync/", httpapi::JSONRoute(sync::handle));
  t2med::Register(mux, tasks);
  fhir::Register(mux);
  nfc::Register(mux);
}

void StartOutboxWorker(std::stop_token stop) { outbox::Start(stop, outbox::kDefaultInterval); }
void StopOutboxWorker() { outbox::Stop(); }

}  // namespace orvo::app
