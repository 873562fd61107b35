#pragma once
// How the modules are put together in the server process: the hooks that
// let lower modules reach higher ones, and the routes each module owns.

#include <stop_token>

#include "net/router.h"

namespace orvo::app {

// At program start, before any command runs: hooks between modules and the
// outbox kinds with their handlers.
void InstallHooks();

// Routes 2 to 4: enrollment and the cloud proxy.
void RegisterEnrollmentAndProxy(http::Router& mux);

// The outbox worker with its 15 s interval.
void StartOutboxWorker(std::stop_token stop);

}  // namespace orvo::app
