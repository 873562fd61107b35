#pragma once
// The local NFC routes: the reader's status and the live stream of tap
// results for the kiosk UI, both for the terminal PC only.

#include <chrono>

#include "core/clock.h"
#include "net/router.h"
#include "nfc/events.h"
#include "nfc/status.h"

namespace orvo::nfc {

inline constexpr std::chrono::seconds kKeepAliveEvery{25};

struct RouteDeps {
  const Clock* clock = &SystemClock();
  Status* status = &State();
  EventHub* hub = &Hub();
};

// Registers the guarded "/nfc/status" and "/nfc/events".
void Register(http::Router& mux, RouteDeps deps = {});

}  // namespace orvo::nfc
