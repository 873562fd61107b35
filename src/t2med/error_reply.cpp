// The error replies of the /t2med/ routes and the audit texts they queue.

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/util.h"
#include "httpapi/json_io.h"
#include "t2med/error_codes.h"
#include "t2med/terminal_error.h"

namespace orvo::t2med {

namespace {

// Matched as substrings of a lower-cased operation name, so entries must stay lower case;
// "requestCheckin" hits "checkin".
constexpr std::array<std::string_view, 5> kCardOperations = {
    "karteanfordern", "karteeinlesen", "karteverarbeiten", "karteauswerfen", "checkin"};
constexpr std::array<std::string_view, 3> kRegistrationOperations = {
    "wartebereich", "wartebereicheintragerstellen", "waitingroom"};

constexpr std::string_view kRequestFailedPrefix = "Request failed with status code ";

// True when at least one part occurs anywhere in text; the comparison is case-sensitive.
bool containsAny(std::string_view text, std::span<const std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return text.contains(p); });
}

// The APS code as the audit record's integer (codes are small; a wild value
// is pinned to the int range rather than wrapped).
int codeOf(const T2medError& err) {
  return static_cast<int>(std::clamp<std::int64_t>(err.StatusCode, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// "Request failed with status code " followed by one or more digits, nothing else.
bool isBareStatusMessage(std::string_view m) {
  if (!m.starts_with(kRequestFailedPrefix)) return false;
  std::string_view digits = m.substr(kRequestFailedPrefix.size());
  // The emptiness test is needed because all_of is true for an empty range. "Request failed with
  // status code 500" qualifies, while "Request failed with status code 500: timeout" does not.
  return !digits.empty() &&
         std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A code in the table gets its German title and message as the headline, with hint and APS text
// below. For an unknown code the APS's own text becomes the headline.
TerminalErrorReport buildBusinessAuditFields(const T2medError& err) {
  const std::string& r = err.StatusText;
  const std::string m = err.message();
  TerminalErrorReport out{"t2med", codeOf(err), {}, err.Operation, {}};
  if (auto info = LookupError(err.StatusCode)) {
    out.statusText = std::string(info->Title) + ": " + std::string(info->Message);
    std::vector<std::string> lines;
    if (!info->Hint.empty()) lines.push_back("Hinweis: " + std::string(info->Hint));
    if (!r.empty()) lines.push_back("API: " + r);
    if (!m.empty() && m != r && !m.contains("statusCode=" + std::to_string(err.StatusCode)))
      lines.push_back(m);
    // Puts the newline before every line but the first, so details has no trailing break.
    for (size_t i = 0; i < lines.size(); ++i) out.details += (i ? "\n" : "") + lines[i];
  } else {
    // With no APS text the composed message is the headline and details stays empty. With the text
    // "Karte defekt", that text is the headline and the composed message goes to details.
    out.statusText = r.empty() ? m : r;
    if (!m.empty() && m != r) out.details = m;
  }
  return out;
}

TerminalErrorReport buildTransportAuditFields(const Failure& err, std::string_view routeOperation) {
  std::string m = err.message();
  TerminalErrorReport out;
  out.source = "t2med";
  // A plain error or a request without a response (Status 0) leaves the code unset, so the record
  // shows no invented status.
  if (const auto* t = err.transport(); t && t->Status > 0) out.code = t->Status;
  out.statusText = m.empty() ? "Unbekannter Fehler" : m;
  out.operation = std::string(routeOperation);
  out.details = truncateStr(m);
  return out;
}

// Card operations are tested first, so a name that matches both lists gets the card text.
// "completeSetup" matches neither and gets the generic one.
std::string_view patientMessage(std::string_view operation) {
  std::string name = util::ToLower(operation);
  if (containsAny(name, kCardOperations)) return kMsgCard;
  if (containsAny(name, kRegistrationOperations)) return kMsgRegistration;
  return kMsgGeneric;
}

// The "error" field carries the route's fixed text, not the APS text, and t2medCode keeps the full
// 64-bit value that codeOf would clamp. A code missing from the table counts as an error.
json buildPatientPayload(const T2medError& err, std::string_view failureText) {
  auto info = LookupError(err.StatusCode);
  bool warning = info && info->Level == "warning";
  return json{{"error", failureText},
              {"source", "t2med"},
              {"t2medCode", err.StatusCode},
              {"userMessage", patientMessage(err.Operation)},
              {"level", warning ? "warning" : "error"}};
}

// Only a business failure carries its own operation, so the route's name selects the patient text
// here.
json buildTransportPatientPayload(const Failure& err, std::string_view routeOperation) {
  return json{{"error", toClientErrorMessage(err)},
              {"source", "t2med"},
              {"userMessage", patientMessage(routeOperation)},
              {"level", "error"},
              {"operation", routeOperation}};
}

std::string toClientErrorMessage(const Failure& err) {
  // Tested before the text is looked at, so a 401 or 403 never passes its message on to the
  // client.
  if (const auto* t = err.transport(); t && (t->Status == 401 || t->Status == 403))
    return std::string(kGenericClientError);
  std::string m = err.message();
  if (m.empty() || isBareStatusMessage(m)) return std::string(kGenericClientError);
  return m;
}

// Queues the audit record first, then replies: 422 for a business status, 500 for transport
// failures and plain errors. failureText is used only in the first case, routeOperation only in
// the second.
void sendT2medError(http::ResponseWriter& w, const Failure& err, std::string_view failureText,
                    std::string_view routeOperation, TerminalErrorQueue& queue) {
  if (const auto* business = err.business()) {
    queue.Queue(buildBusinessAuditFields(*business));
    return httpapi::WriteJSON(w, 422, buildPatientPayload(*business, failureText));
  }
  queue.Queue(buildTransportAuditFields(err, routeOperation));
  httpapi::WriteJSON(w, 500, buildTransportPatientPayload(err, routeOperation));
}

void sendT2medError(http::ResponseWriter& w, const Failure& err, std::string_view failureText,
                    std::string_view routeOperation) {
  sendT2medError(w, err, failureText, routeOperation, DefaultTerminalErrorQueue());
}

}  // namespace orvo::t2med
