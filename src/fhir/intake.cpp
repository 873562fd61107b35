// GET /fhir/intake: T2med's browser launch. The patient is looked up on the
// FHIR endpoint the caller names (after the target guard), a session keeps
// the endpoint and token for the later send, and the browser goes on to the
// cloud web application.

#include <fmt/format.h>

#include "core/config.h"
#include "core/settings.h"
#include "fhir/detail.h"
#include "fhir/fhir.h"
#include "net/client.h"
#include "net/url.h"

namespace orvo::fhir {

namespace {

// The cloud web application when ORVO_WEB_BASE_URL is not set.
constexpr std::string_view kDefaultOrvoWebBaseURL = "https://app.orvo.de";

// Absent keys and values that are not objects give one shared null, so lookups can be chained
// without throwing. The result is a reference into obj and must not outlive it.
const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Form encoding: query escaping with a blank written as "+".
std::string formEscape(std::string_view s) {
  std::string escaped = http::QueryEscape(s);
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    // "Anna Maria" arrives as "Anna%20Maria" and leaves as "Anna+Maria". Near the end of the text
    // compare sees fewer than three characters and simply does not match.
    if (escaped.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

// Meant for text between tags: quotes stay as they are, so the result does not fit inside an
// attribute value.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

// Takes a bare Patient or the first Patient in a Bundle and ignores other resources. No value
// means that no Patient was found; a Patient lacking a name or birth date still counts, with those
// fields empty.
std::optional<Patient> extractPatientDemographics(const json& reply) {
  const json* res = nullptr;
  const json& type = member(reply, "resourceType");
  if (type == "Patient") {
    res = &reply;
  } else if (type == "Bundle" && member(reply, "entry").is_array()) {
    // Indexing a const object needs the key to exist; the is_array check above has shown that it
    // does.
    for (const auto& e : reply["entry"]) {
      const json& r = member(e, "resource");
      if (r.is_object() && member(r, "resourceType") == "Patient") {
        res = &r;
        break;
      }
    }
  }
  if (!res) return std::nullopt;
  Patient p;
  const json& names = member(*res, "name");
  // Just the first name entry is read, even if later ones hold more.
  if (names.is_array() && !names.empty() && names[0].is_object()) {
    const json& n = names[0];
    if (member(n, "family").is_string()) p.Family = n["family"].get<std::string>();
    const json& given = member(n, "given");
    if (given.is_array()) {
      for (const auto& g : given) {
        if (!g.is_string()) continue;
        // The blank goes in only between parts: ["Anna", 5, "Maria"] becomes "Anna Maria".
        if (!p.Given.empty()) p.Given += ' ';
        p.Given += g.get<std::string>();
      }
    } else if (given.is_string()) {
      p.Given = given.get<std::string>();
    }
  }
  if (member(*res, "birthDate").is_string()) p.BirthDate = (*res)["birthDate"].get<std::string>();
  return p;
}

Outcome<std::optional<Patient>> fetchPatientByKontext(const std::string& base, const std::string& kontextID,
                                                      const std::string& token, const FhirConfig& cfg) {
  // Must come before apsDo, because the request headers carry the API key and the caller's token.
  // A refused target returns here with nothing sent.
  if (auto ok = assertFhirBaseAllowed(base, allowedFhirHosts(cfg)); !ok) return std::unexpected(ok.error());
  std::string url = trimTrailingSlash(base) + "/Patient?identifier=" + cfg.KontextIdentifierSystem + "%7C" +
                    encodeURIComponent(kontextID);
  auto reply = apsDo("GET", url, apsHeaders(cfg, token), std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  // A 2xx reply without a Patient is a success holding an empty optional, which intake answers
  // with 404 instead of 502.
  if (reply->status >= 200 && reply->status <= 299) return extractPatientDemographics(reply->body);
  detail::logger().Warn("Patient-Suche per Kontext fehlgeschlagen", {{"status", reply->status}});
  return std::unexpected(
      httpError{reply->status, fmt::format("Patient-Suche fehlgeschlagen (HTTP {})", reply->status)});
}

std::string orvoWebBaseURL() {
  std::string base = settings::WebBaseURL(kDefaultOrvoWebBaseURL);
  // The redirect path starts with its own slash, so one left here would be doubled.
  return trimTrailingSlash(base);
}

// pid is sent with an empty value. For the given names "Anna Maria" the address ends in
// "&pid=&vorname=Anna+Maria".
std::string buildOrvoRedirect(const std::string& sessionID, const Patient& p) {
  // The keys in byte order of their names.
  return orvoWebBaseURL() + "/aufnahme-neu/fhir-intake?fhirSession=" + formEscape(sessionID) +
         "&geb=" + formEscape(p.BirthDate) + "&nachname=" + formEscape(p.Family) + "&pid=" +
         "&vorname=" + formEscape(p.Given);
}

// Header, status and body are written in the order they have in an HTTP response. The message is
// escaped because it can contain error text passed up from the FHIR call.
void writeErrorPage(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(fmt::format(
      "<!doctype html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n<title>FHIR-Fehler</title>\n"
      "</head>\n<body style=\"font-family: system-ui, -apple-system, 'Segoe UI', sans-serif; max-width: 640px; "
      "margin: 3rem auto; color: #1f2937;\">\n"
      "<h1 style=\"color: #b91c1c; font-size: 1.2rem;\">Übertragung nicht möglich</h1>\n<p>{}</p>\n"
      "</body>\n</html>\n",
      htmlEscape(message)));
}

// Each failed step answers with an error page and returns, so a session is created only once a
// patient has been found.
void intake(const http::Request& req, http::ResponseWriter& w) {
  std::string kontextID = http::QueryValue(req.rawQuery, "kontextId");
  std::string base = http::QueryValue(req.rawQuery, "fhirBasisUrl");
  std::string token = http::QueryValue(req.rawQuery, "oAuthToken");
  if (kontextID.empty() || base.empty() || token.empty())
    return writeErrorPage(w, 400, "Aufruf unvollständig: kontextId, fhirBasisUrl und oAuthToken erforderlich.");
  FhirConfig cfg = LoadConfig();
  // Ready is also false when a stored key could not be decrypted, not just when none is there.
  if (!cfg.Ready)
    return writeErrorPage(w, 503, "FHIR-Schiene nicht konfiguriert (X-API-Key fehlt in fhir.config.json).");
  auto patient = fetchPatientByKontext(base, kontextID, token, cfg);
  if (!patient) {
    detail::logger().Error("FHIR-Intake fehlgeschlagen");
    // The page's status is 502 for each failure of the lookup, whether the target was refused
    // (400), no reply came (0) or the search failed; the error's own Status is not passed on.
    return writeErrorPage(w, 502, "APS-Zugriff fehlgeschlagen: " + patient.error().Message);
  }
  if (!*patient) return writeErrorPage(w, 404, "Kein Patient zum Kontext gefunden.");
  // The session keeps the endpoint and the token. The redirect carries just the session id, name
  // and birth date, so the token does not appear in the new address.
  std::string id = createSession(kontextID, base, token, **patient);
  detail::logger().Info("FHIR-Intake: Patient aufgeloest, Redirect nach ORVO");
  w.header().Set("Location", buildOrvoRedirect(id, **patient));
  w.WriteHeader(302);
}

void handleFhir(const http::Request& req, http::ResponseWriter& w) {
  // The match is exact: another method, or a path such as "/fhir/intake/", gets the not-found
  // reply.
  if (req.method == "GET" && req.path == "/fhir/intake") return intake(req, w);
  http::NotFound(w);
}

void Register(http::Router& mux) { mux.Handle("/fhir/", handleFhir); }

}  // namespace orvo::fhir
