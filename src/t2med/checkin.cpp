/*
 * Takes a patient through self-check-in at the card terminal in separate calls tied together by a
 * session handle. RequestCheckin gets the handle from the karteanfordern reply, PerformCheckin
 * uses it to read, eject and process the card and merges the patient's details from two replies,
 * and CreateWaitingRoomEntry posts it with a waiting room. Each loads the configuration afresh and
 * sends through apsCall. The only state kept here between calls is the set of handles being read;
 * the caller carries the handle itself.
 */
#include "t2med/checkin.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "core/logx.h"
#include "t2med/aps_client.h"
#include "t2med/detail.h"
#include "t2med/values.h"

namespace orvo::t2med {
namespace {

// ApsClient::Do takes the shorter of a call's limit and the client's own, which is also 600 s, so
// a larger value here would change nothing.
constexpr auto kCardLimit = std::chrono::seconds(600);

// Handles whose card read is running.
std::mutex inProgressMu;
std::set<std::string, std::less<>> inProgress;

// emplace inserts only when the handle is absent, so the look-up and the claim are one step under
// the lock: of two threads with the same handle, just one gets true.
bool beginCheckin(std::string_view handle) {
  std::lock_guard lk(inProgressMu);
  return inProgress.emplace(handle).second;
}

void endCheckin(std::string_view handle) {
  std::lock_guard lk(inProgressMu);
  if (auto it = inProgress.find(handle); it != inProgress.end()) inProgress.erase(it);
}

Outcome<Config> loadForCheckin() {
  auto cfg = loadConfig();
  if (!cfg) return Refused("No T2med config found");
  if (auto ok = requireCheckinConfig(*cfg); !ok) return Unexpected(ok.error());
  return *cfg;
}

// POSTs body to a check-in path; the business status is checked for operation.
Outcome<json> call(const Config& cfg, std::string_view path, const json& body,
                   std::string_view operation, std::chrono::milliseconds limit) {
  return apsCall(cfg, "POST", "/selfcheckin/v1/checkin/" + std::string(path), body, operation, limit);
}

Outcome<json> ejectCard(const Config& cfg, const json& body) {
  return call(cfg, "karteauswerfen", body, "karteauswerfen", kApsCallLimit);
}

Outcome<json> processCard(const Config& cfg, const json& body) {
  return call(cfg, "karteverarbeiten", body, "karteverarbeiten", kApsCallLimit);
}

// The member key of obj when obj is an object.
const json* objectMember(const json* obj, std::string_view key) {
  return obj && obj->is_object() ? member(*obj, key) : nullptr;
}

// The choice is made field by field: an empty vorname from the patient and "Anna" on the card give
// "Anna", while nachname may still come from the patient.
std::string firstNonEmpty(const json* patient, const json* card, std::string_view key) {
  std::string v = asString(objectMember(patient, key));
  return v.empty() ? asString(objectMember(card, key)) : v;
}

}  // namespace

Outcome<> requireCheckinConfig(const Config& cfg) {
  for (const char* key : {"stationId", "doctorRoleId", "treatmentLocationId", "terminalId"})
    if (!truthy(member(cfg, key))) return Refused(fmt::format("T2med not configured: missing {}", key));
  return {};
}

// at() throws on a missing key, so requireCheckinConfig must have passed first; loadForCheckin
// sees to that for the callers here.
json checkinPayload(const Config& cfg, std::string_view sitzungHandle) {
  return {{"stationId", cfg.at("stationId")},
          {"arztrolleId", cfg.at("doctorRoleId")},
          {"behandlungsortId", cfg.at("treatmentLocationId")},
          {"sitzungHandle", sitzungHandle}};
}

json resolveWartebereichId(const Config& cfg, std::string_view requested) {
  const json* configured = member(cfg, "waitingRoomId");
  if (requested.empty()) return configured ? *configured : json(nullptr);
  // The type follows the configured id. With 7 configured, "12" becomes the number 12, while "12a"
  // does not parse and is sent as text; with "7" configured as text, "12" stays text too.
  if (configured && configured->is_number()) {
    json number = json::parse(requested, nullptr, false);
    if (number.is_number()) return number;
  }
  return std::string(requested);
}

bool IsCheckinInProgress(const Failure& err) {
  // The refusal is neither a business nor a transport failure, so its text is what tells it from
  // other local errors; PerformCheckin must keep using this constant.
  return !err.business() && !err.transport() && err.message() == kCheckinInProgress;
}

Outcome<json> RequestCheckin(std::string_view note) {
  auto cfg = loadForCheckin();
  if (!cfg) return Unexpected(cfg.error());
  const json* slot = member(*cfg, "slotNr");
  json body = {{"stationId", (*cfg)["stationId"]},
               {"arztrolleId", (*cfg)["doctorRoleId"]},
               {"behandlungsortId", (*cfg)["treatmentLocationId"]},
               {"terminalId", (*cfg)["terminalId"]},
               {"slotNr", slot && !slot->is_null() ? *slot : json(0)}};
  if (!note.empty()) body["hinweis"] = note;
  auto reply = call(*cfg, "karteanfordern", body, "karteanfordern", kCardLimit);
  if (!reply) return reply;
  std::string handle = asString(member(*reply, "sitzungHandle"));
  if (handle.empty()) return Refused("T2med: missing sitzungHandle from karteanfordern");
  return json{{"sitzungHandle", handle}};
}

Outcome<ordered_json> PerformCheckin(std::string_view sitzungHandle) {
  auto cfg = loadForCheckin();
  if (!cfg) return Unexpected(cfg.error());
  if (sitzungHandle.empty()) return Refused("Missing required field: sitzungHandle (call requestCheckin first)");
  if (!beginCheckin(sitzungHandle))
    return Unexpected(Error{ErrorCode::AlreadyExists, std::string(kCheckinInProgress)});
  // Declared only after the claim succeeded, because a call refused above must not erase the entry
  // of the read still running. The destructor frees the handle on every return below, so a failed
  // read does not block it.
  struct End {
    std::string_view handle;
    ~End() { endCheckin(handle); }
  } end{sitzungHandle};

  const json body = checkinPayload(*cfg, sitzungHandle);
  const auto& log = detail::logger();
  // The business status of the read is checked below, after the eject.
  auto read = call(*cfg, "karteeinlesen", body, "", kCardLimit);
  // A failed request leaves open whether the card is still in the terminal, so an eject is tried.
  // If that fails too it is only logged, and the caller gets the read's error.
  if (!read) {
    if (auto ejected = ejectCard(*cfg, body); !ejected)
      log.Error("karteauswerfen after karteeinlesen transport error failed.",
                {{"error", ejected.error().message()}});
    return Unexpected(read.error());
  }
  if (auto ok = assertT2medOk(*read, "karteeinlesen"); !ok) {
    if (auto ejected = ejectCard(*cfg, body); !ejected)
      log.Error("karteauswerfen after karteeinlesen failure failed.", {{"error", ejected.error().message()}});
    return Unexpected(ok.error());
  }
  // The card data is already in hand, so a failed eject does not stop the processing.
  if (auto ejected = ejectCard(*cfg, body); !ejected)
    log.Error("karteauswerfen failed.", {{"error", ejected.error().message()}});
  auto processed = processCard(*cfg, body);
  if (!processed) return Unexpected(processed.error());

  const json* card = member(*read, "kartendaten");
  const json* patient = member(*processed, "patientendaten");
  ordered_json reply = {{"firstName", firstNonEmpty(patient, card, "vorname")},
                        {"lastName", firstNonEmpty(patient, card, "nachname")},
                        {"birthDate", firstNonEmpty(patient, card, "geburtsdatum")},
                        {"patientNumber", asString(objectMember(patient, "nummer"))}};
  // patientNumber has no fallback on the card and may stay empty without failing the call.
  for (const char* key : {"firstName", "lastName", "birthDate"})
    if (reply[key].get<std::string>().empty()) return Refused("Patient data could not be read");
  return reply;
}

Outcome<json> CreateWaitingRoomEntry(std::string_view sitzungHandle, std::string_view note,
                                     std::string_view wartebereichId) {
  auto cfg = loadForCheckin();
  if (!cfg) return Unexpected(cfg.error());
  json room = resolveWartebereichId(*cfg, wartebereichId);
  if (!truthy(room)) return Refused("T2med not configured: missing waitingRoomId");
  if (sitzungHandle.empty()) return Refused("Missing required field: sitzungHandle (call requestCheckin first)");
  json body = checkinPayload(*cfg, sitzungHandle);
  body["wartebereichId"] = room;
  // Sent even when empty, whereas RequestCheckin leaves out an empty hinweis.
  body["notiz"] = note;
  return call(*cfg, "wartebereicheintragerstellen", body, "wartebereicheintragerstellen", kApsCallLimit);
}

}  // namespace orvo::t2med
