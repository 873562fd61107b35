#pragma once
// The supervisor's two HTTP probes of the agent, each with a 5 s limit.

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"

namespace orvo::supervisor {

// The kiosk status the agent answers on /kiosk/status.
struct KioskStatus {
  std::optional<long long> lastSeenSec;  // none: no heartbeat since the agent started
  long long uptimeSec = 0;
};

inline constexpr std::chrono::seconds kProbeTimeout{5};

// GET url: healthy for a reply with a status from 200 to 399; otherwise
// "HTTP <status> after <elapsed>" or, when no reply came, "<failure> after
// <elapsed>", the elapsed time rounded to whole milliseconds.
Result<> checkHealth(const std::string& url);

// GET url: the status for a 200 reply whose body is a JSON object with an
// integer (or null) "lastSeenSec" and an integer "uptimeSec"; none otherwise.
std::optional<KioskStatus> fetchKioskStatus(const std::string& url);

// A duration as Go prints it: 0s, 523ms, 5.001s, 1m5s, 2h0m0.5s.
std::string goDuration(std::chrono::milliseconds d);

}  // namespace orvo::supervisor
