/*
 * Walks a station through setup as a chain of APS calls that hand their results on through the
 * stored configuration. Authenticate builds a new configuration from the request and saves it only
 * after the APS has accepted the version check and the login. The later steps load it, refuse to
 * go on while an id they need is missing, and send the stored ids along; GetTerminals and
 * CompleteSetup also write the user's choices back. SnapshotFields reports from the same
 * configuration and, once setup exists, queries the APS again through GetWaitingRooms.
 */
#include "t2med/setup.h"

#include <fmt/format.h>

#include "core/hook.h"
#include "core/logx.h"
#include "platform/base64.h"
#include "t2med/aps_client.h"
#include "t2med/config.h"
#include "t2med/detail.h"
#include "t2med/pin.h"
#include "t2med/values.h"

namespace orvo::t2med {
namespace {

constexpr std::string_view kMinApsVersion = "25.4.0";

Hook<std::function<void()>> setupCompletedHook("setup-completed hook");

// The configuration of a station that has logged in.
Outcome<Config> loadLoggedIn() {
  auto cfg = loadConfig();
  if (!cfg) return Refused("No T2med config found");
  // Absent, null, empty and 0 all count as not logged in. Authenticate stores null when the login
  // reply carried no stationId, so that case ends here too.
  if (!truthy(member(*cfg, "stationId")))
    return Refused("T2med not configured: missing stationId (call auth first)");
  return *cfg;
}

Outcome<> save(const Config& cfg) {
  if (auto saved = saveConfig(cfg); !saved) return Unexpected(saved.error());
  return {};
}

// The setup calls that send a JSON body share this one time limit. GetStructure passes an empty
// operation, the others the last part of their path.
Outcome<json> post(const Config& cfg, std::string_view path, const json& body, std::string_view operation) {
  return apsCall(cfg, "POST", path, body, operation, kApsCallLimit);
}

// Text values that are empty become null.
json textOrNull(const json& cfg, std::string_view key) {
  std::string text = asString(member(cfg, key));
  return text.empty() ? json(nullptr) : json(text);
}

}  // namespace

Outcome<json> Authenticate(const json& body) {
  std::string host = asString(member(body, "host"));
  std::string username = asString(member(body, "username"));
  std::string password = asString(member(body, "password"));
  std::string apiKey = asString(member(body, "apiKey"));
  std::string stationName = asString(member(body, "stationName"));
  // The first empty field in this order names the error: a body without username and apiKey is
  // refused for username. The values have already been through asString, so a numeric password
  // such as 12345 is accepted as "12345".
  for (const auto& [name, value] : {std::pair{"host", &host}, std::pair{"username", &username},
                                    std::pair{"password", &password}, std::pair{"apiKey", &apiKey},
                                    std::pair{"stationName", &stationName}})
    if (value->empty()) return Refused(fmt::format("Missing required field: {}", name));

  // Placed after the field check, so an incomplete request leaves the pins alone, and before
  // fetchVersions, because the host entered now may present a different certificate from the
  // pinned one.
  ResetApsPins();
  // The password is not stored under a key of its own but only inside the HTTP Basic value:
  // username "a" and password "b" give "Basic YTpi", the Base64 form of "a:b". SnapshotFields
  // therefore derives password_set from auth.
  Config cfg = {{"host", host},
                {"port", portOf(body)},
                {"apiKey", apiKey},
                {"auth", "Basic " + platform::Base64Encode(username + ":" + password)},
                {"stationName", stationName},
                {"username", username}};

  // This and the login work on the configuration in memory. Until save below, a refusal or a
  // failed call returns without this function having touched the stored configuration.
  auto versions = fetchVersions(cfg);
  if (!versions) return Unexpected(versions.error());
  std::string apsVersion = asString(member(*versions, "apsVersion"));
  if (apsVersion.empty()) return Refused("T2med versionenabfragen returned no apsVersion");
  // compareVersions also gives -1 for text it cannot read, so a version like "abc" is refused here
  // with the same message as one that is too old.
  if (compareVersions(apsVersion, kMinApsVersion) < 0)
    return Refused(fmt::format("T2med APS version {} is not supported (requires >= {})", apsVersion,
                               kMinApsVersion));
  cfg["apsVersion"] = apsVersion;

  auto station = post(cfg, "/selfcheckin/v1/start/stationanmelden", json{{"name", stationName}},
                      "stationanmelden");
  if (!station) return Unexpected(station.error());
  // The id keeps the JSON type the APS used, number or text, and goes back in that form in later
  // calls.
  cfg["stationId"] = memberOrNull(*station, "stationId");
  if (auto saved = save(cfg); !saved) return Unexpected(saved.error());
  return json{{"stationId", cfg["stationId"]}};
}

Outcome<json> GetStructure() {
  auto cfg = loadLoggedIn();
  if (!cfg) return Unexpected(cfg.error());
  return post(*cfg, "/selfcheckin/v1/einrichten/praxisstrukturabfragen",
              json{{"stationId", (*cfg)["stationId"]}}, "");
}

Outcome<json> GetTerminals(const json& doctorRoleId, const json& treatmentLocationId) {
  if (!truthy(doctorRoleId)) return Refused("Missing required field: doctorRoleId");
  if (!truthy(treatmentLocationId)) return Refused("Missing required field: treatmentLocationId");
  auto cfg = loadLoggedIn();
  if (!cfg) return Unexpected(cfg.error());
  // The choice is kept even when the query then fails.
  (*cfg)["doctorRoleId"] = doctorRoleId;
  (*cfg)["treatmentLocationId"] = treatmentLocationId;
  // GetWaitingRooms takes both ids from the stored configuration and not from its caller, so a
  // failed save ends the step before the APS is asked.
  if (auto saved = save(*cfg); !saved) return Unexpected(saved.error());
  return post(*cfg, "/selfcheckin/v1/einrichten/terminalsabfragen",
              json{{"stationId", (*cfg)["stationId"]},
                   {"arztrolleId", doctorRoleId},
                   {"behandlungsortId", treatmentLocationId}},
              "terminalsabfragen");
}

Outcome<json> GetWaitingRooms() {
  auto cfg = loadConfig();
  if (!cfg) return Refused("No T2med config found");
  // Names the first key that is missing. After a new Authenticate the earlier choices are gone, so
  // this reports doctorRoleId until GetTerminals has stored the choices again.
  for (const char* key : {"stationId", "doctorRoleId", "treatmentLocationId"})
    if (!truthy(member(*cfg, key))) return Refused(fmt::format("T2med not configured: missing {}", key));
  return post(*cfg, "/selfcheckin/v1/einrichten/wartebereicheabfragen",
              json{{"stationId", (*cfg)["stationId"]},
                   {"arztrolleId", (*cfg)["doctorRoleId"]},
                   {"behandlungsortId", (*cfg)["treatmentLocationId"]}},
              "wartebereicheabfragen");
}

Outcome<> CompleteSetup(const json& body) {
  for (const char* key : {"terminalId", "slotNr", "waitingRoomId"})
    if (!truthy(member(body, key))) return Refused(fmt::format("Missing required field: {}", key));
  auto cfg = loadLoggedIn();
  if (!cfg) return Unexpected(cfg.error());
  // Reading body[key] from a const object requires the key to exist; the check at the top
  // guarantees that for these three.
  for (const char* key : {"terminalId", "slotNr", "waitingRoomId"}) (*cfg)[key] = body[key];
  // The names are optional: an absent or empty one leaves the stored name as it is.
  for (const char* key : {"doctorRoleName", "treatmentLocationName", "terminalName", "waitingRoomName"}) {
    std::string text = asString(member(body, key));
    if (!text.empty()) (*cfg)[key] = text;
  }
  // GetTerminals has normally stored these two already; a value in the body replaces the stored
  // one.
  for (const char* key : {"doctorRoleId", "treatmentLocationId"})
    if (truthy(member(body, key))) (*cfg)[key] = body[key];
  // One save at the end writes all choices together, so a refused request changes nothing in the
  // file. The completion hook is not run here; callers fetch it with SetupCompletedHook.
  return save(*cfg);
}

namespace {

// The live waiting-room list of the snapshot; absent when the APS cannot
// give one.
std::optional<json> snapshotWaitingRooms() {
  auto reply = GetWaitingRooms();
  if (!reply) {
    detail::logger().Warn("Setup snapshot: waiting rooms not available.",
                          {{"error", reply.error().message()}});
    return std::nullopt;
  }
  const json* rooms = member(*reply, "wartebereiche");
  // A reply without the array counts as no list at all, whereas an empty array gives an empty
  // list.
  if (!rooms || !rooms->is_array()) return std::nullopt;
  json list = json::array();
  for (const auto& room : *rooms) {
    if (!room.is_object()) continue;
    std::string id = asString(member(room, "wartebereichId"));
    if (id.empty()) continue;
    std::string name = asString(member(room, "beschreibung"));
    // A room without a description shows its id instead: {"wartebereichId": 7} becomes id "7" and
    // name "7".
    list.push_back({{"id", id}, {"name", name.empty() ? id : name}});
  }
  return list;
}

}  // namespace

json SnapshotFields() {
  auto cfg = loadConfig();
  if (!cfg) return {{"api_key_set", false}, {"password_set", false}};
  // A missing or null slot is reported as 0. CompleteSetup refuses the number 0 as a missing
  // field, so it does not store that value itself.
  const json* slot = member(*cfg, "slotNr");
  json out = {
      {"host", textOrNull(*cfg, "host")},
      {"port", portOf(*cfg)},
      {"username", textOrNull(*cfg, "username")},
      {"stationName", textOrNull(*cfg, "stationName")},
      {"stationId", memberOrNull(*cfg, "stationId")},
      {"apsVersion", textOrNull(*cfg, "apsVersion")},
      {"doctorRoleId", memberOrNull(*cfg, "doctorRoleId")},
      {"doctorRoleName", textOrNull(*cfg, "doctorRoleName")},
      {"treatmentLocationId", memberOrNull(*cfg, "treatmentLocationId")},
      {"treatmentLocationName", textOrNull(*cfg, "treatmentLocationName")},
      {"t2medTerminalId", memberOrNull(*cfg, "terminalId")},
      {"t2medTerminalName", textOrNull(*cfg, "terminalName")},
      {"waitingRoomId", memberOrNull(*cfg, "waitingRoomId")},
      {"waitingRoomName", textOrNull(*cfg, "waitingRoomName")},
      {"slotNr", slot && !slot->is_null() ? *slot : json(0)},
      {"api_key_set", truthy(member(*cfg, "apiKey"))},
      {"password_set", truthy(member(*cfg, "auth"))},
  };
  // This makes the snapshot wait for an APS call, hence the check that setup exists. If the list
  // cannot be had, the waitingRooms key is left out and the other fields are still returned.
  if (SetupExists())
    if (auto rooms = snapshotWaitingRooms()) out["waitingRooms"] = std::move(*rooms);
  return out;
}

void SetSetupCompletedHook(std::function<void()> hook) {
  setupCompletedHook.Set(std::move(hook));
}

std::function<void()> SetupCompletedHook() {
  return setupCompletedHook.Get();
}

}  // namespace orvo::t2med
