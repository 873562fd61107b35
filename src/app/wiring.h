#pragma once
// How the modules are put together in the server process: the hooks that
// let lower modules reach higher ones, and the routes each module owns.

#include <stop_token>

#include "core/error.h"
#include "core/tasks.h"
#include "kiosk/staff_code.h"
#include "kiosk/tracker.h"
#include "net/router.h"

namespace orvo::app {

// At program start, before any command runs: hooks between modules and the
// outbox kinds with their handlers. Fails, naming them, when a required hook
// or a queued outbox kind is left unconnected.
Result<> InstallHooks();

// The routes of the modules: enrollment, cloud proxy, kiosk heartbeat, folder
// sync, the practice software, the NFC time clock and the kiosk's staff code.
// What they start in the background runs in tasks.
void RegisterRoutes(http::Router& mux, TaskGroup& tasks, kiosk::Tracker& tracker, kiosk::StaffCode& staffCode);

// The outbox worker with its 15 s interval, and its end.
void StartOutboxWorker(std::stop_token stop);
void StopOutboxWorker();

}  // namespace orvo::app
