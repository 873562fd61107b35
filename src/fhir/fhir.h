#pragma once
// The FHIR bridge: a launch from T2med (/fhir/intake) opens the cloud web
// application with the patient resolved on the practice's FHIR endpoint, and
// FHIR bundles prepared in the cloud are written into T2med as transactions.

#include <stop_token>

#include "net/router.h"

namespace orvo::fhir {

// Adds /fhir/ without the local-only guard: T2med sends the practice's
// browsers here. Only GET /fhir/intake is served.
void Register(http::Router& mux);

// The background tasks; each ends with stop. The send poller ticks every
// FHIR_POLL_INTERVAL_MS (3000) and skips a tick while one still runs; the key
// sync runs at once and then every FHIR_KEY_SYNC_INTERVAL_MIN (15).
void StartPoller(std::stop_token stop);
void StartKeySync(std::stop_token stop);
// Requests the end of both tasks and waits for them.
void StopBackground();

}  // namespace orvo::fhir
