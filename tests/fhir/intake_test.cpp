// GET /fhir/intake over loopback against the TLS fake FHIR endpoint: the
// patient search, the redirect, the refusals of the target guard (which send
// nothing anywhere) and the session hour.

#include <gtest/gtest.h>

#include "fhir/fhir.h"
#include "fixture.h"
#include "http_call.h"
#include "net/client.h"
#include "net/url.h"
#include "server_harness.h"

namespace orvo::fhir {
namespace {

using orvo::testing::ApsReply;
using orvo::testing::ServerHarness;

// The first entry is an OperationOutcome, so the patient must be found by its resourceType and not
// by position. The number 7 among the given names must be skipped, which leaves "Anna Maria".
json PatientBundle() {
  return {{"resourceType", "Bundle"},
          {"entry",
           {{{"resource", {{"resourceType", "OperationOutcome"}}}},
            {{"resource",
              {{"resourceType", "Patient"},
               {"name", {{{"family", "Müller-Lüdenscheidt"}, {"given", {"Anna", 7, "Maria"}}}}},
               {"birthDate", "1980-02-29"}}}}}}};
}

// Runs the agent's FHIR routes on a loopback server in front of the fake endpoint. Tests call the
// intake as a browser would, then look at both sides: the page or redirect that came back and the
// calls that reached the endpoint.
class IntakeTest : public testing::FhirTest {
 protected:
  // This override hides the base version, so it has to call it; otherwise the backend, the
  // terminal token and the session clock would not be set up. The answer set here is a default
  // that a test can replace.
  void SetUp() override {
    FhirTest::SetUp();
    aps_.Answer("/fhir/Patient", ApsReply{200, DumpJSON(PatientBundle())});
  }

  http::ClientResponse Intake(const std::string& base, const std::string& kontext = "K-1 2",
                              const std::string& token = testing::kToken) {
    // All three values are escaped because a base URL contains characters such as : and /, and the
    // default context contains a blank.
    std::string q = "?kontextId=" + http::QueryEscape(kontext) + "&fhirBasisUrl=" + http::QueryEscape(base) +
                    "&oAuthToken=" + http::QueryEscape(token);
    return orvo::testing::Call("GET", agent_.url("/fhir/intake" + q));
  }
  // The error page's paragraph.
  static std::string Message(const http::ClientResponse& r) {
    // Returns a marker text when the page has no paragraph, as with a redirect, so a wrong answer
    // fails by comparison and not by an exception from substr.
    size_t start = r.body.find("<p>");
    size_t end = r.body.find("</p>");
    if (start == std::string::npos || end == std::string::npos) return "<no page>";
    return r.body.substr(start + 3, end - start - 3);
  }
  std::string SessionOf(const http::ClientResponse& r) {
    std::string loc = r.headers.Get("Location");
    // The name with its equals sign is 12 characters long and the session id that follows is 36,
    // the length of a UUID in text form. No match gives an empty id.
    size_t at = loc.find("fhirSession=");
    return at == std::string::npos ? "" : loc.substr(at + 12, 36);
  }

  // Must stay above agent_: members are built in the order of declaration, and the server takes
  // this folder's path. It also outlives the server, because destruction runs in reverse.
  orvo::testing::TempDir ui_;
  ServerHarness agent_{ui_.path(), [](httpapi::Server& s) { Register(s.Mux()); }};
};

TEST_F(IntakeTest, ResolvesThePatientAndRedirects) {
  WriteReadyConfig();
  // The added slash must not double in the request, whose path below is "/fhir/Patient", while the
  // session keeps the base URL exactly as given.
  auto r = Intake(Base() + "/");
  ASSERT_EQ(r.status, 302) << r.body;
  std::string id = SessionOf(r);
  ASSERT_EQ(id.size(), 36u);
  // The redirect is form-encoded, so the blank in "Anna Maria" becomes +. A missing patient number
  // still appears, as an empty pid.
  EXPECT_EQ(r.headers.Get("Location"),
            "https://web.orvo.test/aufnahme-neu/fhir-intake?fhirSession=" + id +
                "&geb=1980-02-29&nachname=M%C3%BCller-L%C3%BCdenscheidt&pid=&vorname=Anna+Maria");

  auto calls = aps_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  // The search value is system|context with the separator encoded: "K-1 2" gives "%7CK-1%202",
  // with %20 for the blank and not the + used in the redirect. The system is the default because
  // the ready configuration sets none.
  EXPECT_EQ(calls[0].path, "/fhir/Patient?identifier=" + std::string(kDefaultKontextIdentifierSystem) + "%7CK-1%202");
  // Two credentials go out together: the token from this call as Bearer and the key from the
  // configuration as X-API-Key.
  EXPECT_EQ(calls[0].headers.Get("Authorization"), std::string("Bearer ") + testing::kToken);
  EXPECT_EQ(calls[0].headers.Get("X-API-Key"), testing::kApiKey);
  EXPECT_EQ(calls[0].headers.Get("Accept"), "application/fhir+json");
  EXPECT_EQ(calls[0].headers.Get("Content-Type"), "application/fhir+json");
  EXPECT_EQ(calls[0].headers.Get("Prefer"), "return=OperationOutcome");

  // The server runs in the test's own process, so its session can be read directly by the id from
  // the redirect.
  auto s = getSession(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kontextID, "K-1 2");
  EXPECT_EQ(s->fhirBasisURL, Base() + "/");
  EXPECT_EQ(s->oAuthToken, testing::kToken);
  EXPECT_EQ(s->patient.Given, "Anna Maria");
  // The certificate was pinned like any APS address.
  EXPECT_TRUE(std::filesystem::exists(t2med::apsPinPath()));

  std::string logs = Logs();
  EXPECT_NE(logs.find("FHIR-Intake: Patient aufgeloest, Redirect nach ORVO"), std::string::npos);
  // Neither the token of the call nor the configured key may appear in the logs.
  EXPECT_EQ(logs.find(testing::kToken), std::string::npos);
  EXPECT_EQ(logs.find(testing::kApiKey), std::string::npos);
}

TEST_F(IntakeTest, FailurePages) {
  // The steps of this test build on each other. This call lacks the token and gets 400 although no
  // configuration exists yet, so the parameters are checked before the configuration.
  auto missing = orvo::testing::Call("GET", agent_.url("/fhir/intake?kontextId=1&fhirBasisUrl=https://x/"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Message(missing), "Aufruf unvollständig: kontextId, fhirBasisUrl und oAuthToken erforderlich.");
  EXPECT_EQ(missing.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(missing.body.find("<title>FHIR-Fehler</title>"), std::string::npos);
  EXPECT_NE(missing.body.find("Übertragung nicht möglich"), std::string::npos);

  // The parameters are complete now, but no file and thus no key exists, which gives 503.
  auto notReady = Intake(Base());
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(Message(notReady), "FHIR-Schiene nicht konfiguriert (X-API-Key fehlt in fhir.config.json).");

  WriteReadyConfig();
  // An empty bundle is a successful search without a match, so it gives 404 and not the 502 of a
  // failed access.
  aps_.Answer("/fhir/Patient", ApsReply{200, DumpJSON(json{{"resourceType", "Bundle"}, {"entry", json::array()}})});
  auto none = Intake(Base());
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Message(none), "Kein Patient zum Kontext gefunden.");

  // The endpoint's 401 is not passed on as the status; the caller gets 502 and finds the original
  // code in the message.
  aps_.Answer("/fhir/Patient", ApsReply{401, "{}"});
  auto denied = Intake(Base());
  EXPECT_EQ(denied.status, 502);
  EXPECT_EQ(Message(denied), "APS-Zugriff fehlgeschlagen: Patient-Suche fehlgeschlagen (HTTP 401)");

  // A changed certificate is refused in the handshake.
  aps_.SwapCertificate(orvo::testing::TestCertificate::Generate("other"));
  auto pinned = Intake(Base());
  EXPECT_EQ(pinned.status, 502);
  EXPECT_NE(Message(pinned).find("APS-Zertifikat hat sich geändert, nichts gesendet"), std::string::npos);
  // Still the two calls of the empty and the denied search: the request with its credentials did
  // not go out after the certificate change.
  EXPECT_EQ(aps_.Calls().size(), 2u);

  EXPECT_EQ(orvo::testing::Call("POST", agent_.url("/fhir/intake")).status, 404);
  auto other = orvo::testing::Call("GET", agent_.url("/fhir/other"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
}

TEST_F(IntakeTest, RefusedTargetsSendNothing) {
  WriteConfig({{"apiKey", testing::kApiKey},
               {"allowedFhirHosts", {"169.254.169.254", "metadata.praxis.test", "fhir.praxis.test", "127.0.0.1:1"}}});
  // The fake resolver stands for DNS: one listed name points at the metadata
  // service, the other at the fake endpoint.
  SetResolverForTesting([](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "metadata.praxis.test") return std::vector<std::string>{"169.254.169.254"};
    // One link-local address among the results is enough to refuse the name, even though ::1 alone
    // would pass the address check.
    if (host == "fhir.praxis.test") return std::vector<std::string>{"::1", "fe80::1"};
    return http::ResolveHost(host);
  });
  struct Case {
    std::string base;
    std::string message;
  };
  const std::string port = std::to_string(aps_.port());
  const Case cases[] = {
      {"http://" + aps_.hostPort() + "/fhir", "fhirBasisUrl muss https sein"},
      {"https://169.254.169.254/fhir", "fhirBasisUrl-Ziel ist nicht erlaubt (link-local/Metadata)"},
      {"https://metadata.praxis.test:" + port + "/fhir", "fhirBasisUrl-Ziel ist nicht erlaubt (link-local/Metadata)"},
      {"https://fhir.praxis.test:" + port + "/fhir", "fhirBasisUrl-Ziel ist nicht erlaubt (link-local/Metadata)"},
      {"https://127.0.0.1:1@" + aps_.hostPort() + "/fhir", "fhirBasisUrl ist keine gueltige URL"},
      {"https://127.0.0.1/fhir", "fhirBasisUrl-Ziel steht nicht auf der Allowlist"},
      {Base(), "fhirBasisUrl-Ziel steht nicht auf der Allowlist"},
      {"fhir", "fhirBasisUrl ist keine gueltige URL"},
  };
  for (const auto& c : cases) {
    auto r = Intake(c.base);
    // The guard's own error carries 400, but the intake wraps it in its access message and answers
    // 502.
    EXPECT_EQ(r.status, 502) << c.base;
    EXPECT_EQ(Message(r), "APS-Zugriff fehlgeschlagen: " + c.message) << c.base;
  }
  // No request, no TLS handshake and no cloud call: the refusal has to come before a connection is
  // opened, not just before the request is sent.
  EXPECT_TRUE(aps_.Calls().empty());
  EXPECT_EQ(aps_.Handshakes(), 0);
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_NE(Logs().find("FHIR-Intake fehlgeschlagen"), std::string::npos);

  // Without any list or T2med setup every target is refused.
  WriteConfig({{"apiKey", testing::kApiKey}});
  auto r = Intake(Base());
  EXPECT_EQ(Message(r), "APS-Zugriff fehlgeschlagen: Keine erlaubten FHIR-Hosts konfiguriert — Ziel abgelehnt");
}

TEST_F(IntakeTest, ConnectsToTheCheckedAddress) {
  // "fhir.praxis.test" exists in no DNS: the call can only reach the fake
  // because the connection goes to the address that was checked.
  WriteConfig({{"apiKey", testing::kApiKey}, {"allowedFhirHosts", {"fhir.praxis.test"}}});
  SetResolverForTesting([](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  });
  auto r = Intake("https://fhir.praxis.test:" + std::to_string(aps_.port()) + "/fhir");
  ASSERT_EQ(r.status, 302) << r.body;
  ASSERT_EQ(aps_.Calls().size(), 1u);
  // The Host header keeps the name from the URL, although the connection goes to the address it
  // resolved to.
  EXPECT_EQ(aps_.Calls()[0].headers.Get("Host"), "fhir.praxis.test:" + std::to_string(aps_.port()));
}

TEST_F(IntakeTest, TheConfiguredApsIsAllowed) {
  // No host list is written here, so permission can come only from the T2med configuration set up
  // next.
  WriteConfig({{"apiKey", testing::kApiKey}});
  env.Set("T2MED_CONFIG_PATH", (dir / "t2med.config.json").string());
  dir.Write("t2med.config.json", json{{"host", "127.0.0.1"}, {"port", aps_.port()}}.dump());
  EXPECT_EQ(Intake(Base()).status, 302);
  // On its configured port only.
  EXPECT_EQ(Message(Intake("https://127.0.0.1/fhir")),
            "APS-Zugriff fehlgeschlagen: fhirBasisUrl-Ziel steht nicht auf der Allowlist");
}

TEST_F(IntakeTest, SessionsLastOneHour) {
  WriteReadyConfig();
  // The session starts at the fake clock's current time, which moves only through Advance, so no
  // real waiting is needed.
  std::string first = SessionOf(Intake(Base()));
  ASSERT_FALSE(first.empty());
  clock_.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(getSession(first));
  // 59 and 2 minutes make 61, just past the hour. The read at minute 59 did not extend the
  // session, or it would still be alive here.
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_FALSE(getSession(first));
  EXPECT_FALSE(getSession(""));
  EXPECT_FALSE(getSession("unknown"));
}

TEST(FhirIntakeParts, Demographics) {
  // A bundle without entries, another resource type and an empty object all give no patient, which
  // differs from a patient without data.
  EXPECT_FALSE(extractPatientDemographics(json{{"resourceType", "Bundle"}}));
  EXPECT_FALSE(extractPatientDemographics(json{{"resourceType", "Observation"}}));
  EXPECT_FALSE(extractPatientDemographics(json::object()));
  // A name that is not an array still gives a patient, with its three text fields empty.
  auto bare = extractPatientDemographics(json{{"resourceType", "Patient"}, {"name", "x"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Family + bare->Given + bare->BirthDate, "");
  // Fields of the wrong type become empty instead of failing: the numbers 3 and 1980 are dropped.
  // A given name may be a single string as well as an array.
  auto text = extractPatientDemographics(
      json{{"resourceType", "Patient"}, {"name", {{{"family", 3}, {"given", "Erika"}}}}, {"birthDate", 1980}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Given, "Erika");
  EXPECT_EQ(text->Family, "");
  EXPECT_EQ(text->BirthDate, "");
}

TEST(FhirIntakeParts, ErrorPageEscapesMarkup) {
  // Collects the response in memory, so the page can be checked without a server.
  struct Writer : http::ResponseWriter {
    http::Headers h;
    int s = 0;
    std::string body;
    http::Headers& header() override { return h; }
    // Keeps the first status that is set and ignores later ones.
    void WriteHeader(int st) override { s = s ? s : st; }
    bool Write(std::string_view d) override {
      body += d;
      return true;
    }
    bool Flush() override { return true; }
    int status() const override { return s; }
  } w;
  writeErrorPage(w, 502, "a<b>&\"c\"");
  // The characters <, > and & are escaped, while the quotes stay: the message is element text, not
  // an attribute value, where a quote could end it.
  EXPECT_NE(w.body.find("<p>a&lt;b&gt;&amp;\"c\"</p>"), std::string::npos);
  EXPECT_NE(w.body.find("lang=\"de\""), std::string::npos);
}

}  // namespace
}  // namespace orvo::fhir
