#pragma once
// Patient self-check-in with the health card: request a card, read, eject
// and process it, then enter the patient in a waiting room. One session
// handle is read only once at a time.

#include <string>
#include <string_view>

#include "core/json.h"
#include "t2med/config.h"
#include "t2med/errors.h"

namespace orvo::t2med {

// The error of a second card read of a handle whose first read still runs.
inline constexpr std::string_view kCheckinInProgress = "checkin already in progress for this session";

// stationId, doctorRoleId, treatmentLocationId and terminalId must be truthy.
Outcome<> requireCheckinConfig(const Config& cfg);
// The body of the card steps: station, doctor role, treatment location and handle.
json checkinPayload(const Config& cfg, std::string_view sitzungHandle);
// The waiting room to enter: the request's id, or the configured one when the
// request names none; a number when the configured id is one and the
// request's text reads as one.
json resolveWartebereichId(const Config& cfg, std::string_view requested);

// Asks the card terminal for a card; gives {"sitzungHandle": ...}.
Outcome<json> RequestCheckin(std::string_view note);
// Reads, ejects and processes the card of the session; gives firstName,
// lastName, birthDate and patientNumber. A read of the same handle that is
// still running fails with kCheckinInProgress.
Outcome<ordered_json> PerformCheckin(std::string_view sitzungHandle);
// Enters the session's patient in a waiting room; gives the APS reply.
Outcome<json> CreateWaitingRoomEntry(std::string_view sitzungHandle, std::string_view note,
                                     std::string_view wartebereichId);

// Whether err is the in-progress error of PerformCheckin.
bool IsCheckinInProgress(const Failure& err);

}  // namespace orvo::t2med
