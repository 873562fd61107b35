#pragma once
// The inner parts of the FHIR bridge, shared by its files and its tests.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logx.h"
#include "fhir/config.h"
#include "net/http.h"

namespace orvo::fhir {

namespace detail {
const logx::Logger& logger();
}  // namespace detail

// A refused target or a failed FHIR call: Status is 400 for a refusal, the
// HTTP status of a failed search, 0 when no reply came.
struct httpError {  // NOLINT(readability-identifier-naming): named as the bridge's error value
  int Status = 0;
  std::string Message;
};
template <class T = void>
using Outcome = std::expected<T, httpError>;

inline constexpr std::string_view kNotAURL = "fhirBasisUrl ist keine gueltige URL";
inline constexpr std::string_view kNotHttps = "fhirBasisUrl muss https sein";
inline constexpr std::string_view kLinkLocal = "fhirBasisUrl-Ziel ist nicht erlaubt (link-local/Metadata)";
inline constexpr std::string_view kNoAllowedHosts = "Keine erlaubten FHIR-Hosts konfiguriert — Ziel abgelehnt";
inline constexpr std::string_view kNotAllowed = "fhirBasisUrl-Ziel steht nicht auf der Allowlist";

// ---- target guard ----------------------------------------------------------

struct allowEntry {  // NOLINT(readability-identifier-naming): named as the allow-list's record
  std::string host;  // lower case
  std::string port;  // empty: any port
};

std::optional<allowEntry> normalizeEntry(std::string_view text);
// The configured hosts, then the configured APS address when there is one.
std::vector<std::string> allowedFhirHosts(const FhirConfig& cfg);
// Parses base with the client's own URL parser and refuses what is not an
// https URL without user info on an allowed host (and port), or a link-local
// address.
Outcome<> assertFhirBaseAllowed(std::string_view base, const std::vector<std::string>& allowed);
// Whether a numeric address is link-local or a cloud metadata address.
bool isLinkLocalAddress(std::string_view address);

// ---- FHIR client -----------------------------------------------------------

inline constexpr std::chrono::seconds kFhirClientLimit{60};

// Resolves a host name to numeric addresses; tests put a fixed table here.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
void SetResolverForTesting(Resolver resolver);

struct ApsReply {
  int status = 0;
  json body;  // the reply's object; {} when empty or not an object
};
// One call over the pinned FHIR client (60 s). The URL's host is resolved
// once, every address is checked (a link-local one refuses the call with
// status 400 before anything is sent) and the connection is pinned to the
// checked address.
Outcome<ApsReply> apsDo(std::string_view method, const std::string& url, const http::Headers& headers,
                        const std::optional<json>& body);
http::Headers apsHeaders(const FhirConfig& cfg, std::string_view token);
std::string trimTrailingSlash(std::string_view s);
// Query escaping with a blank written as "%20".
std::string encodeURIComponent(std::string_view s);

// ---- intake ----------------------------------------------------------------

struct Patient {
  std::string Family;
  std::string Given;
  std::string BirthDate;
};

std::optional<Patient> extractPatientDemographics(const json& reply);
Outcome<std::optional<Patient>> fetchPatientByKontext(const std::string& base, const std::string& kontextID,
                                                      const std::string& token, const FhirConfig& cfg);
std::string orvoWebBaseURL();
std::string buildOrvoRedirect(const std::string& sessionID, const Patient& p);
void writeErrorPage(http::ResponseWriter& w, int status, std::string_view message);
void intake(const http::Request& req, http::ResponseWriter& w);
void handleFhir(const http::Request& req, http::ResponseWriter& w);

// ---- sessions --------------------------------------------------------------

inline constexpr std::chrono::seconds kSessionLifetime{3600};

struct session {  // NOLINT(readability-identifier-naming): named as the bridge's session record
  std::string kontextID;
  std::string fhirBasisURL;
  std::string oAuthToken;
  Patient patient;
  Clock::time_point createdAt;
};

std::string createSession(const std::string& kontextID, const std::string& base, const std::string& token,
                          const Patient& p);
std::optional<session> getSession(const std::string& id);
void deleteSession(const std::string& id);
// Sessions count their hour on this clock (nullptr: the system clock).
void SetSessionClockForTesting(const Clock* clock);
void ClearSessionsForTesting();

// ---- cloud -----------------------------------------------------------------

struct CloudReply {
  int status = 0;
  std::string body;
};
Result<CloudReply> doAuthed(std::string_view method, std::string_view path, const std::optional<json>& body);
Result<> syncAPIKey();
void runKeySync();
std::chrono::minutes keySyncInterval();

// ---- send poller -----------------------------------------------------------

struct PendingSend {
  std::string ID;
  json AufnahmeID;
  std::string FhirSessionID;
  std::string Art;
};

struct entryOutcome {  // NOLINT(readability-identifier-naming): named as the transaction's record
  int Index = 0;
  std::string Status;
  bool OK = false;
  json Location;
};

inline constexpr std::string_view kExpiredDiagnostics =
    "FHIR-Sitzung abgelaufen oder Proxy neu gestartet — bitte aus T2med erneut ausloesen.";

std::chrono::milliseconds pollInterval();
// One poll; returns false when another tick was still running.
bool tick();
void processOne(const PendingSend& send, const FhirConfig& cfg);
Result<json> injectKontextIdentifier(const json& bundle, std::string_view system, std::string_view kontextID);
std::vector<std::string> extractResourceTypes(const json& bundle);
std::vector<entryOutcome> summarizeTransactionOutcome(const json& reply);
std::string buildDiagnostics(int httpStatus, const std::vector<entryOutcome>& outcomes, const json& reply);
std::string truncateRunes(std::string_view s, size_t max);
int parseLeadingInt(std::string_view s);
std::string anyToString(const json& v);

}  // namespace orvo::fhir
