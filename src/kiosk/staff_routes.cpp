// The local routes of the staff code: whether one is set, setting or
// changing it, and checking it. Answers carry German texts for the kiosk.

#include <fmt/format.h>

#include "httpapi/json_io.h"
#include "kiosk/staff_code.h"
#include "kiosk/staff_routes.h"

namespace orvo::kiosk {

namespace {

using Verdict = StaffCode::Verdict;

// German needs the singular for one: "1 Sekunde", but "2 Sekunden".
std::string Seconds(long long n) { return n == 1 ? "1 Sekunde" : fmt::format("{} Sekunden", n); }

// Maps each verdict to one reply. Wrong and Wait differ in status, 403 for a code that was checked
// and 429 for one that was not, but both name the wait in the Retry-After header and in the body.
void Answer(http::ResponseWriter& w, StaffCode::Outcome o) {
  auto withWait = [&](int status, std::string error) {
    w.header().Set("Retry-After", std::to_string(o.retryAfterSec));
    httpapi::WriteJSON(w, status, json{{"error", std::move(error)}, {"retryAfterSec", o.retryAfterSec}});
  };
  // text may view a temporary, such as the result of fmt::format below; that lives until the call
  // returns, and the reply is written within the call.
  auto error = [&](int status, std::string_view text, std::string_view detail = {}) {
    json body{{"error", text}};
    if (!detail.empty()) body["detail"] = detail;
    httpapi::WriteJSON(w, status, body);
  };
  // There is no default case, so a new verdict needs its own line here or the function writes no
  // reply.
  switch (o.verdict) {
    case Verdict::Ok: return httpapi::WriteJSON(w, 200, json{{"ok", true}});
    case Verdict::Invalid:
      return error(400, fmt::format("Der Personalcode muss aus {} bis {} Ziffern bestehen.", kMinStaffCodeDigits,
                                    kMaxStaffCodeDigits));
    case Verdict::Wrong: return withWait(403, "Der Personalcode ist falsch.");
    case Verdict::Wait:
      return withWait(429, "Zu viele falsche Versuche. Bitte warten Sie noch " + Seconds(o.retryAfterSec) + ".");
    case Verdict::NotSet: return error(409, "Es ist noch kein Personalcode festgelegt.");
    case Verdict::AlreadySet:
      return error(409, "Es ist bereits ein Personalcode festgelegt. Zum Ändern wird der bisherige Code benötigt.");
    case Verdict::Broken:
      return error(500, "Der gespeicherte Personalcode ist beschädigt.",
                   "Der Administrator kann ihn am Terminal mit \"orvo-agent staff-code reset\" zurücksetzen.");
    case Verdict::Failed: return error(500, "Der Personalcode konnte nicht gespeichert werden.");
  }
}

// The body as an object whose named members are absent, null or text;
// otherwise the caller has been answered 400.
bool ReadBody(const http::Request& req, http::ResponseWriter& w, std::initializer_list<const char*> keys,
              json& body) {
  // DecodeJSON() leaves its target alone for an empty body; starting from an object lets such a
  // request count as one with no members.
  body = json::object();
  bool ok = static_cast<bool>(httpapi::DecodeJSON(req, body)) && body.is_object();
  // ok stands first in the chain, so members are looked up only in a body known to be an object.
  // {"code": 1234} fails here, as the number is not text; {"code": null} passes.
  for (const char* key : keys)
    ok = ok && (!body.contains(key) || body[key].is_null() || body[key].is_string());
  if (!ok) httpapi::WriteJSON(w, 400, json{{"error", "Ungültige Anfrage."}});
  return ok;
}

// contains() must come first: operator[] on a const object requires the key to exist. Absent and
// null both become empty text, which ValidStaffCode() rejects.
std::string Text(const json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}

}  // namespace

// The handlers keep a reference to code, so it must outlive the multiplexer. Both routes go
// through JSONRoute(), so the guard and the JSON bounds have passed before a handler runs.
void RegisterStaffCode(http::Router& mux, StaffCode& code) {
  mux.Handle("/staff/code", httpapi::JSONRoute(
                                [&code](const http::Request& req, http::ResponseWriter& w) {
                                  // Tells the kiosk only whether a code is stored; the body is not
                                  // looked at.
                                  if (req.method == "GET")
                                    return httpapi::WriteJSON(w, 200, json{{"set", code.IsSet()}});
                                  if (req.method != "POST") return httpapi::MethodNotAllowed(w);
                                  json body;
                                  if (!ReadBody(req, w, {"code", "newCode"}, body)) return;
                                  std::string current = Text(body, "code");
                                  // Kept apart from the text because an empty string and an absent
                                  // member mean different things. With a code stored, "" is a try
                                  // that counts as wrong, while an absent or null member is
                                  // answered AlreadySet and costs nothing.
                                  bool given = body.contains("code") && body["code"].is_string();
                                  Answer(w, code.Set(given ? &current : nullptr, Text(body, "newCode")));
                                },
                                httpapi::kSmallJSONBody));
  mux.Handle("/staff/check", httpapi::JSONRoute(
                                 [&code](const http::Request& req, http::ResponseWriter& w) {
                                   if (req.method != "POST") return httpapi::MethodNotAllowed(w);
                                   json body;
                                   if (!ReadBody(req, w, {"code"}, body)) return;
                                   // A request without a code is passed on as empty text; if a
                                   // code is stored and no wait is running, it counts as a wrong
                                   // try.
                                   Answer(w, code.Check(Text(body, "code")));
                                 },
                                 httpapi::kSmallJSONBody));
}

}  // namespace orvo::kiosk
