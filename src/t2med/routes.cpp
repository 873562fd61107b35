/*
 * Serves the /t2med/ routes by matching method and path, decoding the body and calling one setup
 * or check-in operation. Each operation returns an Outcome: reply writes its value with 200, while
 * fail logs the error and passes it to sendT2medError, which queues the audit record and answers.
 * The texts for both ways come from one RouteTexts constant per operation. A check-in already
 * running is answered apart from this path.
 */
#include "t2med/routes.h"

#include <string_view>

#include "core/logx.h"
#include "httpapi/guard.h"
#include "httpapi/json_io.h"
#include "t2med/checkin.h"
#include "t2med/config.h"
#include "t2med/detail.h"
#include "t2med/setup.h"
#include "t2med/terminal_error.h"
#include "t2med/values.h"

namespace orvo::t2med {
namespace {

// The request body as an object; a missing or malformed body gives an empty one.
json decodeBody(const http::Request& req) {
  // Starting from an empty object lets a failed decode go on, so absent fields are left to the
  // operation to judge. A valid body that is not an object, such as [1], is also replaced by {}.
  json body = json::object();
  (void)httpapi::DecodeJSON(req, body);
  return body.is_object() ? body : json::object();
}

std::string text(const json& body, std::string_view key) {
  return asString(member(body, key));
}

// What a route logs and answers when its operation fails.
struct RouteTexts {
  std::string_view errorLog;
  // Reaches the client only for a business failure; other failures send their own filtered
  // message.
  std::string_view failureText;
  // For failures without a business status this names the audit record and selects the patient
  // text, so a rename can change what the patient reads.
  std::string_view operation;
  std::string_view successLog;  // empty: nothing is logged
};

constexpr RouteTexts kAuth{"Auth failed.", "Auth failed", "auth", "Auth successful."};
// The lookups for structure, terminals and waiting rooms leave successLog empty, so only their
// failures are logged.
constexpr RouteTexts kStructure{"Praxisstrukturabfragen failed.", "Praxisstrukturabfragen failed", "structure", ""};
constexpr RouteTexts kTerminals{"Terminalsabfragen failed.", "Terminalsabfragen failed", "terminals", ""};
constexpr RouteTexts kWaitingRoom{"Wartebereicheabfragen failed.", "Wartebereicheabfragen failed", "waitingRoom",
                                  ""};
constexpr RouteTexts kComplete{"Complete setup failed.", "Complete setup failed", "completeSetup",
                               "Setup completed."};
constexpr RouteTexts kRequestCheckin{"RequestCheckin failed.", "RequestCheckin failed", "requestCheckin",
                                     "Requested checkin successful."};
constexpr RouteTexts kCheckin{"Check-in failed.", "Check-in failed", "checkin", "Checkin successful."};
constexpr RouteTexts kEntry{"Create waiting room entry failed.", "Create waiting room entry failed",
                            "waitingRoomEntry", "Create waiting room entry successful."};

void fail(http::ResponseWriter& w, const RouteTexts& t, const Failure& err) {
  detail::logger().Error(t.errorLog, {{"error", err.message()}});
  sendT2medError(w, err, t.failureText, t.operation);
}

void succeeded(const RouteTexts& t) {
  if (!t.successLog.empty()) detail::logger().Info(t.successLog);
}

// Replies 200 with the operation's result, or the error reply.
template <class T>
void reply(http::ResponseWriter& w, const RouteTexts& t, const Outcome<T>& result) {
  // The error must be handled first, since dereferencing a failed Outcome is undefined.
  if (!result) return fail(w, t, result.error());
  succeeded(t);
  httpapi::WriteJSON(w, 200, *result);
}

// Written directly instead of through fail, so a second attempt during a running check-in leaves
// no error log and no audit record here. The card text is the one patientMessage picks for
// "checkin".
void checkinInProgress(http::ResponseWriter& w) {
  httpapi::WriteJSON(w, 409,
                     ordered_json{{"error", "checkin already in progress"},
                                  {"source", "t2med"},
                                  {"userMessage", kMsgCard},
                                  {"level", "error"},
                                  {"operation", "checkin"}});
}

}  // namespace

// The first match returns. A known path with the wrong method, such as POST on /t2med/structure,
// falls through to the 404.
void handle(const http::Request& req, http::ResponseWriter& w, TaskGroup& tasks) {
  const std::string& path = req.path;
  const bool post = req.method == "POST";
  const bool get = req.method == "GET";

  if (post && path == "/t2med/setup-exists") {
    return httpapi::WriteJSON(w, 200, json{{"result", {{"exists", SetupExists()}}}});
  }
  if (post && path == "/t2med/auth") {
    auto result = Authenticate(decodeBody(req));
    // Handled without reply because the client gets a fixed message instead of the operation's
    // result.
    if (!result) return fail(w, kAuth, result.error());
    succeeded(kAuth);
    return httpapi::WriteJSON(w, 200, json{{"message", "Auth successful"}});
  }
  if (get && path == "/t2med/structure") return reply(w, kStructure, GetStructure());
  if (post && path == "/t2med/terminals") {
    json body = decodeBody(req);
    return reply(w, kTerminals, GetTerminals(memberOrNull(body, "doctorRoleId"), memberOrNull(body, "treatmentLocationId")));
  }
  if (get && path == "/t2med/waiting-room") return reply(w, kWaitingRoom, GetWaitingRooms());
  if (post && path == "/t2med/complete") {
    auto result = CompleteSetup(decodeBody(req));
    if (!result) return fail(w, kComplete, result.error());
    succeeded(kComplete);
    // Runs only after a successful setup. The hook is captured by copy, so the task does not
    // depend on this call's locals, and it gets no stop token.
    if (auto hook = SetupCompletedHook()) tasks.Spawn("setup completed", [hook](std::stop_token) { hook(); });
    return httpapi::WriteJSON(w, 200, json{{"message", "Setup completed"}});
  }
  if (post && path == "/t2med/requestCheckin") {
    return reply(w, kRequestCheckin, RequestCheckin(text(decodeBody(req), "note")));
  }
  if (post && path == "/t2med/checkin") {
    auto result = PerformCheckin(text(decodeBody(req), "sitzungHandle"));
    // Must come before reply, which would log and queue this case as an ordinary failure.
    if (!result && IsCheckinInProgress(result.error())) return checkinInProgress(w);
    return reply(w, kCheckin, result);
  }
  if (post && path == "/t2med/waiting-room/entry") {
    json body = decodeBody(req);
    return reply(w, kEntry,
                 CreateWaitingRoomEntry(text(body, "sitzungHandle"), text(body, "note"),
                                        text(body, "wartebereichId")));
  }
  httpapi::WriteJSON(w, 404, json{{"error", "Not found"}});
}

void Register(http::Router& mux, TaskGroup& tasks) {
  // The handler keeps a reference to tasks, so the group must outlive the router's use of it.
  mux.Handle("/t2med/", httpapi::JSONRoute([&tasks](const http::Request& req, http::ResponseWriter& w) {
    handle(req, w, tasks);
  }));
}

}  // namespace orvo::t2med
