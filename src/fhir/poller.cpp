// The send poller: every pending FHIR send the cloud lists is fetched as a
// bundle, tagged with T2med's context id, posted as a transaction to the
// FHIR endpoint of its session, and its outcome reported back.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "core/quote.h"
#include "core/util.h"
#include "fhir/detail.h"

namespace orvo::fhir {

namespace {

// Carries each send from poll to report. tick loads the configuration, asks for the list and hands
// the sends one by one to processOne, which reports expired, error, failure or success. Errors
// travel as return values and end in reportSendResult, so a failed send does not stop the ones
// behind it. The JSON helpers turn missing or mistyped members into null or empty text. g_tickMu
// is held for a whole tick, which keeps two runs from working at once.
std::mutex g_tickMu;

// Returns a reference into obj, or to one shared null when obj is no object or lacks the key, so
// lookups can be chained without checks. obj must outlive the result.
const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

json orNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

Result<std::vector<PendingSend>> getPendingSends() {
  auto reply = doAuthed("GET", "/api/v1/fhir/pending-sends", std::nullopt);
  if (!reply) return Fail(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return Fail(ErrorCode::Unavailable, fmt::format("pending-sends Abruf fehlgeschlagen (HTTP {})", reply->status));
  std::vector<PendingSend> sends;
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no array
  // either; both cases read as an empty list, not as an error.
  json doc = json::parse(reply->body, nullptr, false);
  if (!doc.is_array()) return sends;
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    sends.push_back(PendingSend{text(member(e, "id")), member(e, "aufnahme_id"), text(member(e, "fhir_session_id")),
                                text(member(e, "art"))});
  }
  return sends;
}

// An empty Art counts as "aufnahme" and is addressed by AufnahmeID, where the number 42 and the
// string "42" give the same path. A "schriftstueck" is addressed by the send's own ID.
Result<std::string> bundlePath(const PendingSend& send) {
  if (send.Art.empty() || send.Art == "aufnahme") {
    std::string id = anyToString(send.AufnahmeID);
    if (id.empty()) return Fail(ErrorCode::InvalidArgument, "Send ohne Aufnahme-ID");
    return "/api/v1/fhir/aufnahme/" + encodeURIComponent(id) + "/bundle";
  }
  if (send.Art == "schriftstueck") return "/api/v1/fhir/schriftstueck/" + encodeURIComponent(send.ID) + "/bundle";
  return Fail(ErrorCode::InvalidArgument, "Unbekannte Send-Art " + quote::Quote(send.Art));
}

Result<json> fetchBundle(const PendingSend& send) {
  auto path = bundlePath(send);
  if (!path) return Fail(path.error());
  auto reply = doAuthed("GET", *path, std::nullopt);
  if (!reply) return Fail(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return Fail(ErrorCode::Unavailable, fmt::format("Bundle-Abruf fehlgeschlagen (HTTP {})", reply->status));
  json doc = json::parse(reply->body, nullptr, false);
  if (!doc.is_object()) return Fail(ErrorCode::InvalidArgument, "Bundle-Antwort ist kein JSON-Objekt");
  if (member(doc, "bundle").is_object()) return doc["bundle"];
  return doc;
}

// A report that fails is only logged: the caller gets no error and nothing here tries again. Empty
// diagnostics, context id and type list go out as null.
void reportSendResult(const std::string& sendID, std::string_view outcome, const std::string& diagnostics,
                      const std::optional<std::vector<std::string>>& resourceTypes, const std::string& kontextID) {
  json body = {{"outcome", outcome},
               {"diagnostics", orNull(diagnostics)},
               {"resource_types", resourceTypes && !resourceTypes->empty() ? json(*resourceTypes) : json(nullptr)},
               {"t2med_kontext_id", orNull(kontextID)}};
  auto reply = doAuthed("POST", "/api/v1/fhir/pending-sends/" + encodeURIComponent(sendID) + "/result", body);
  if (!reply)
    detail::logger().Warn("send-result POST failed", {{"error", reply.error().message}, {"sendId", sendID}});
  else if (reply->status >= 400)
    detail::logger().Warn("send-result POST non-2xx", {{"sendId", sendID}, {"status", reply->status}});
}

struct Transaction {
  int status = 0;
  std::vector<entryOutcome> outcomes;
  json reply;
  // Decided by the entries alone, not by status. A reply without entries, such as a bare
  // OperationOutcome, counts as failed; the loop on its own would let it pass.
  bool ok() const {
    if (outcomes.empty()) return false;
    for (const auto& o : outcomes)
      if (!o.OK) return false;
    return true;
  }
};

Outcome<Transaction> sendTransactionBundle(const std::string& base, const json& bundle, const std::string& token,
                                           const FhirConfig& cfg) {
  // Must stay ahead of the request: a base address that is not allowed is turned down before token
  // and bundle go out.
  if (auto ok = assertFhirBaseAllowed(base, allowedFhirHosts(cfg)); !ok) return std::unexpected(ok.error());
  auto reply = apsDo("POST", trimTrailingSlash(base), apsHeaders(cfg, token), bundle);
  if (!reply) return std::unexpected(reply.error());
  // Braces evaluate left to right, so the outcomes are read from the body before it is moved away;
  // reordering the members of Transaction would break that.
  return Transaction{reply->status, summarizeTransactionOutcome(reply->body), std::move(reply->body)};
}

}  // namespace

// Null becomes empty text, a float without a fraction loses its decimal point (5.0 gives "5"), and
// objects and arrays come back as JSON.
std::string anyToString(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == static_cast<double>(static_cast<long long>(d)) && std::abs(d) < 1e18)
      return std::to_string(static_cast<long long>(d));
    // The shortest plain decimal form that reads back as the same number.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : v.dump();
  }
  return v.dump();
}

// Takes the first word only if all of it is a number: "201 Created" gives 201, while "201x", empty
// text or a value too large for int gives -1, which lies outside the success range.
int parseLeadingInt(std::string_view s) {
  s = util::Trim(s);
  std::string_view word = s.substr(0, s.find_first_of(" \t\r\n\v\f"));
  int n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return -1;
  return n;
}

std::string truncateRunes(std::string_view s, size_t max) {
  // Counts code points by their lead bytes; continuation bytes (10xxxxxx) do not start one.
  size_t runes = 0;
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80 ? 1 : 0;
  if (runes <= max) return std::string(s);
  // One place goes to the ellipsis: with max 5, "abcdefg" keeps four characters and becomes
  // "abcd…".
  size_t keep = max - 1;
  size_t seen = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stopping at the lead byte of the first surplus character leaves i on a character boundary,
      // so no UTF-8 sequence is cut apart.
      if (seen == keep) break;
      ++seen;
    }
  }
  return std::string(s.substr(0, i)) + "…";
}

Result<json> injectKontextIdentifier(const json& bundle, std::string_view system, std::string_view kontextID) {
  const json& entries = member(bundle, "entry");
  if (!entries.is_array())
    return Fail(ErrorCode::InvalidArgument, "injectKontextIdentifier: bundle.entry fehlt oder ist kein Array");
  json identifier = {{"system", system}, {"value", kontextID}};
  json out = json::array();
  for (const auto& e : entries) {
    if (!e.is_object() || !member(e, "resource").is_object()) {
      out.push_back(e);
      continue;
    }
    json copy = e;
    json& resource = copy["resource"];
    // push_back needs an array, so a missing identifier gets an empty one first; identifiers
    // already in an array stay, and the context id goes behind them.
    if (!member(resource, "identifier").is_array()) resource["identifier"] = json::array();
    resource["identifier"].push_back(identifier);
    out.push_back(std::move(copy));
  }
  json result = bundle;
  result["entry"] = std::move(out);
  return result;
}

std::vector<std::string> extractResourceTypes(const json& bundle) {
  std::vector<std::string> types;
  const json& entries = member(bundle, "entry");
  if (!entries.is_array()) return types;
  for (const auto& e : entries) {
    std::string t = text(member(member(e, "resource"), "resourceType"));
    if (!t.empty()) types.push_back(std::move(t));
  }
  return types;
}

// Malformed entries take an index too, so Index matches the position in the reply. A missing
// response gives an empty status, which parses to -1 and leaves OK false.
std::vector<entryOutcome> summarizeTransactionOutcome(const json& reply) {
  std::vector<entryOutcome> out;
  const json& entries = member(reply, "entry");
  if (!entries.is_array()) return out;
  int index = 0;
  for (const auto& e : entries) {
    const json& response = member(e, "response");
    entryOutcome o;
    o.Index = index++;
    o.Status = text(member(response, "status"));
    o.Location = member(response, "location");
    int code = parseLeadingInt(o.Status);
    o.OK = code >= 200 && code <= 299;
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

void operationOutcomeIssues(const json& obj, std::vector<std::string>& out) {
  if (member(obj, "resourceType") != "OperationOutcome" || !member(obj, "issue").is_array()) return;
  for (const auto& issue : obj["issue"]) {
    std::string diag = text(member(issue, "diagnostics"));
    if (diag.empty()) continue;
    std::string severity = text(member(issue, "severity"));
    out.push_back(severity.empty() ? diag : severity + ": " + diag);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// The issue texts come last, so the cut to 300 characters takes from them first. HTTP 200 with a
// second entry of status "422" gives "APS-HTTP 200; Entry 2: 422": Index counts from 0, the text
// from 1.
std::string buildDiagnostics(int httpStatus, const std::vector<entryOutcome>& outcomes, const json& reply) {
  std::vector<std::string> parts = {fmt::format("APS-HTTP {}", httpStatus)};
  std::vector<std::string> failed;
  for (const auto& o : outcomes)
    if (!o.OK) failed.push_back(fmt::format("Entry {}: {}", o.Index + 1, o.Status));
  if (!failed.empty()) parts.push_back(join(failed, "; "));
  std::vector<std::string> issues;
  operationOutcomeIssues(reply, issues);
  if (member(reply, "entry").is_array()) {
    for (const auto& e : reply["entry"]) {
      operationOutcomeIssues(member(e, "resource"), issues);
      operationOutcomeIssues(member(member(e, "response"), "outcome"), issues);
    }
  }
  if (!issues.empty()) parts.push_back(join(issues, "; "));
  return truncateRunes(join(parts, "; "), 300);
}

void processOne(const PendingSend& send, const FhirConfig& cfg) {
  auto s = getSession(send.FhirSessionID);
  // Without the session neither endpoint nor token is known, so the send is reported as expired
  // before anything is fetched.
  if (!s) {
    reportSendResult(send.ID, "expired", std::string(kExpiredDiagnostics), std::nullopt, "");
    detail::logger().Warn("Send expired (keine Session)", {{"sendId", send.ID}});
    return;
  }
  auto fail = [&](const std::string& message, const std::optional<std::vector<std::string>>& types) {
    reportSendResult(send.ID, "error", message, types, s->kontextID);
    detail::logger().Error("Send fehlgeschlagen", {{"error", message}, {"sendId", send.ID}});
  };
  auto bundle = fetchBundle(send);
  if (!bundle) return fail(bundle.error().message, std::nullopt);
  auto tagged = injectKontextIdentifier(*bundle, cfg.KontextIdentifierSystem, s->kontextID);
  if (!tagged) return fail(tagged.error().message, std::nullopt);
  auto types = extractResourceTypes(*tagged);
  auto tx = sendTransactionBundle(s->fhirBasisURL, *tagged, s->oAuthToken, cfg);
  if (!tx) return fail(tx.error().Message, types);
  bool ok = tx->ok();
  std::string outcome = ok ? "success" : "failure";
  reportSendResult(send.ID, outcome, ok ? "" : buildDiagnostics(tx->status, tx->outcomes, tx->reply), types,
                   s->kontextID);
  // After a failure the session stays until it expires, so another send can still use it.
  if (ok) deleteSession(send.FhirSessionID);
  detail::logger().Info("Send verarbeitet", {{"outcome", outcome}, {"sendId", send.ID}});
}

// Returns false only when the lock is not free; a configuration that is not ready and a failed
// poll both return true.
bool tick() {
  std::unique_lock lk(g_tickMu, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  FhirConfig cfg = LoadConfig();
  if (!cfg.Ready) return true;
  auto sends = getPendingSends();
  if (!sends) {
    detail::logger().Info("pending-sends Poll uebersprungen", {{"error", sends.error().message}});
    return true;
  }
  for (const auto& send : *sends) processOne(send, cfg);
  return true;
}

}  // namespace orvo::fhir
