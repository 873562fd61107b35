// The send poller against the fake cloud and the TLS fake FHIR endpoint, and
// its pure parts (identifier injection, outcome summary, diagnostics).

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fhir/fhir.h"
#include "fixture.h"
#include "wait.h"

namespace orvo::fhir {
namespace {

using orvo::testing::ApsReply;
using orvo::testing::CloudReply;
using orvo::testing::CloudRequest;

// Runs tick() rounds of the send poller against scripted HTTP fakes and checks what those fakes
// recorded. Pending() scripts the list the poller fetches, the bundle routes script what it loads
// for each send, and the endpoint answer scripts the transaction reply. Result() then reads back
// the report posted for one send id, and Logs() shows what was written on the way. The
// FhirPollerParts tests need none of that and call the pure functions with literal JSON.
const std::string kPending = "GET /api/v1/fhir/pending-sends";

// One entry for each case of the identifier injection: an identifier that is already an array, one
// that is a plain string, an entry without a resource, and an entry that is not even an object.
// The last two must pass through unchanged.
json Bundle() {
  return {{"resourceType", "Bundle"},
          {"type", "transaction"},
          {"entry",
           {{{"resource", {{"resourceType", "Encounter"}, {"identifier", {{{"system", "urn:a"}, {"value", "1"}}}}}},
             {"request", {{"method", "POST"}, {"url", "Encounter"}}}},
            {{"resource", {{"resourceType", "DocumentReference"}, {"identifier", "odd"}}}},
            {{"fullUrl", "urn:uuid:x"}},
            "text"}}};
}

// Builds one reply entry per status, in the given order, so the position in the list is the entry
// number that the diagnostics print, counted from 1.
json TransactionReply(const std::vector<std::string>& statuses) {
  // Starts as an explicit array, because a default json is null and an empty status list would
  // then give a null entry.
  json entries = json::array();
  for (const auto& s : statuses) entries.push_back({{"response", {{"status", s}, {"location", "Encounter/9"}}}});
  return {{"resourceType", "Bundle"}, {"type", "transaction-response"}, {"entry", entries}};
}

// Holds one live session and a successful answer for each route, so a test has to script only its
// pending list and the step it wants to fail.
class PollerTest : public testing::FhirTest {
 protected:
  void SetUp() override {
    FhirTest::SetUp();
    WriteReadyConfig();
    // The added slash must not reach the request: DeliversABundleAsATransaction expects the POST
    // path to be exactly /fhir.
    session_ = createSession("KTX-9", Base() + "/", testing::kToken, Patient{"Muster", "Erika", "1970-01-01"});
    // This route wraps the bundle in a "bundle" key, while the schriftstueck route in
    // ReportsEachKindOfFailure answers with the bare bundle. Both forms have to be understood.
    cloud_.On("GET /api/v1/fhir/aufnahme/42/bundle", CloudReply::Json(200, {{"bundle", Bundle()}}));
    // The wildcard also has to take ids that contain a slash, such as d/1.
    cloud_.On("POST /api/v1/fhir/pending-sends/*", CloudReply::Json(200, json::object()));
    aps_.Answer("/fhir", ApsReply{200, DumpJSON(TransactionReply({"201 Created", "200 OK"}))});
  }
  void Pending(const json& sends) { cloud_.On(kPending, CloudReply::Json(200, sends)); }
  // Fits only sends reported exactly once. The size check does not stop the test, so an empty list
  // yields null instead of calling back() on nothing, and a body that is not JSON yields a
  // discarded value instead of throwing.
  json Result(const std::string& sendID) {
    auto r = cloud_.Requests("POST /api/v1/fhir/pending-sends/" + sendID + "/result");
    EXPECT_EQ(r.size(), 1u) << sendID;
    return r.empty() ? json() : json::parse(r.back().body, nullptr, false);
  }

  std::string session_;
};

TEST_F(PollerTest, DeliversABundleAsATransaction) {
  Pending(json::array({{{"id", "s-1"}, {"aufnahme_id", 42}, {"fhir_session_id", session_}, {"art", "aufnahme"}}}));
  ASSERT_TRUE(tick());

  auto posts = aps_.CallsTo("/fhir");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/fhir");
  EXPECT_EQ(posts[0].headers.Get("Authorization"), std::string("Bearer ") + testing::kToken);
  EXPECT_EQ(posts[0].headers.Get("X-API-Key"), testing::kApiKey);
  json sent = json::parse(posts[0].body);
  json kontext = {{"system", kDefaultKontextIdentifierSystem}, {"value", "KTX-9"}};
  // The existing identifier stays first and the Kontext one is appended behind it.
  EXPECT_EQ(sent["entry"][0]["resource"]["identifier"], json({{{"system", "urn:a"}, {"value", "1"}}, kontext}));
  // The string "odd" is no array to append to, so an array with just the Kontext identifier takes
  // its place.
  EXPECT_EQ(sent["entry"][1]["resource"]["identifier"], json::array({kontext}));
  EXPECT_EQ(sent["entry"][2], json({{"fullUrl", "urn:uuid:x"}}));
  EXPECT_EQ(sent["entry"][3], "text");
  EXPECT_EQ(sent["type"], "transaction");

  // resource_types names only the entries that carry a resource, in bundle order, so four entries
  // give two types. A success carries null diagnostics.
  EXPECT_EQ(Result("s-1"), json({{"outcome", "success"},
                                 {"diagnostics", nullptr},
                                 {"resource_types", {"Encounter", "DocumentReference"}},
                                 {"t2med_kontext_id", "KTX-9"}}));
  auto report = cloud_.Requests("POST /api/v1/fhir/pending-sends/s-1/result");
  EXPECT_EQ(report[0].headers.Get("Authorization"), std::string("Bearer ") + testing::kTerminalToken);
  EXPECT_EQ(report[0].headers.Get("Content-Type"), "application/json");
  // The session ended with the send: a second round reports it expired.
  EXPECT_FALSE(getSession(session_));
  ASSERT_TRUE(tick());
  // Reads the requests directly, since Result() would fail on the two reports that now exist for
  // s-1.
  auto results = cloud_.Requests("POST /api/v1/fhir/pending-sends/s-1/result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(json::parse(results[1].body)["outcome"], "expired");
  // The count is still one: the second round reported the send without delivering the bundle
  // again.
  EXPECT_EQ(aps_.CallsTo("/fhir").size(), 1u);

  std::string logs = Logs();
  EXPECT_NE(logs.find("Send verarbeitet"), std::string::npos);
  // None of the three credentials used in the round may show up in the log, even though the send
  // itself is logged.
  EXPECT_EQ(logs.find(testing::kToken), std::string::npos);
  EXPECT_EQ(logs.find(testing::kApiKey), std::string::npos);
  EXPECT_EQ(logs.find(testing::kTerminalToken), std::string::npos);
}

TEST_F(PollerTest, ReportsEachKindOfFailure) {
  cloud_.On("GET /api/v1/fhir/schriftstueck/d/1/bundle", CloudReply::Json(200, Bundle()));
  cloud_.On("GET /api/v1/fhir/aufnahme/7/bundle", CloudReply::Json(200, {{"entry", "none"}}));
  cloud_.On("GET /api/v1/fhir/aufnahme/8/bundle", CloudReply::Text(500, "x"));
  // Replaces the success answer from SetUp. One good and one rejected entry show that the
  // diagnostics pick out the failing one.
  aps_.Answer("/fhir", ApsReply{400, DumpJSON(TransactionReply({"201 Created", "400 Bad Request"}))});
  // Each send stops at a different step: session lookup, type, id, bundle content, bundle fetch,
  // and the endpoint's answer. Sends without "art" take the aufnahme route, as noentry and http
  // show. The id may be a string or a float: "7" and 8.0 must become /7/ and /8/ in the path. One
  // failing send must not keep the later ones from being handled.
  Pending(json::array({
      {{"id", "expired"}, {"aufnahme_id", 42}, {"fhir_session_id", ""}},
      {{"id", "art"}, {"aufnahme_id", 42}, {"fhir_session_id", session_}, {"art", "rezept \"x\""}},
      {{"id", "noid"}, {"aufnahme_id", nullptr}, {"fhir_session_id", session_}},
      {{"id", "noentry"}, {"aufnahme_id", "7"}, {"fhir_session_id", session_}},
      {{"id", "http"}, {"aufnahme_id", 8.0}, {"fhir_session_id", session_}},
      {{"id", "d/1"}, {"fhir_session_id", session_}, {"art", "schriftstueck"}},
  }));
  ASSERT_TRUE(tick());

  EXPECT_EQ(Result("expired"), json({{"outcome", "expired"},
                                     {"diagnostics", std::string(kExpiredDiagnostics)},
                                     {"resource_types", nullptr},
                                     {"t2med_kontext_id", nullptr}}));
  // The unknown type is printed in quotes with its inner quotes escaped, so rezept "x" appears as
  // "rezept \"x\"".
  EXPECT_EQ(Result("art")["diagnostics"], "Unbekannte Send-Art \"rezept \\\"x\\\"\"");
  EXPECT_EQ(Result("art")["outcome"], "error");
  // The Kontext id comes from the session, so it is reported even when the send fails before its
  // bundle is loaded.
  EXPECT_EQ(Result("art")["t2med_kontext_id"], "KTX-9");
  EXPECT_EQ(Result("noid")["diagnostics"], "Send ohne Aufnahme-ID");
  EXPECT_EQ(Result("noentry")["diagnostics"], "injectKontextIdentifier: bundle.entry fehlt oder ist kein Array");
  EXPECT_EQ(Result("http")["diagnostics"], "Bundle-Abruf fehlgeschlagen (HTTP 500)");
  json failure = Result("d/1");
  // Ids are escaped in the paths.
  EXPECT_NE(cloud_.Requests("POST /api/v1/fhir/pending-sends/d/1/result")[0].target.find("d%2F1"),
            std::string::npos);
  // "failure" means the endpoint answered and turned the transaction down, while the unknown type
  // above, which never got that far, is an "error".
  EXPECT_EQ(failure["outcome"], "failure");
  // The HTTP status comes first, then only the failed entries. Entry 1 was created and is left
  // out.
  EXPECT_EQ(failure["diagnostics"], "APS-HTTP 400; Entry 2: 400 Bad Request");
  EXPECT_EQ(failure["resource_types"], json({"Encounter", "DocumentReference"}));
  // Only the schriftstueck send reached the endpoint; the session stays.
  EXPECT_EQ(aps_.CallsTo("/fhir").size(), 1u);
  EXPECT_TRUE(getSession(session_));
  EXPECT_NE(Logs().find("Send fehlgeschlagen"), std::string::npos);
  EXPECT_NE(Logs().find("Send expired (keine Session)"), std::string::npos);
}

TEST_F(PollerTest, RefusedTargetSendsNothing) {
  std::string metadata = createSession("K", "https://169.254.169.254/fhir", testing::kToken, Patient{});
  std::string unlisted = createSession("K", "https://127.0.0.1:1/fhir", testing::kToken, Patient{});
  Pending(json::array({{{"id", "m"}, {"aufnahme_id", 42}, {"fhir_session_id", metadata}},
                       {{"id", "u"}, {"aufnahme_id", 42}, {"fhir_session_id", unlisted}}}));
  ASSERT_TRUE(tick());
  EXPECT_EQ(Result("m")["diagnostics"], "fhirBasisUrl-Ziel ist nicht erlaubt (link-local/Metadata)");
  // The types are known although nothing was sent, so the bundle is read before the target is
  // refused.
  EXPECT_EQ(Result("m")["resource_types"], json({"Encounter", "DocumentReference"}));
  EXPECT_EQ(Result("u")["diagnostics"], "fhirBasisUrl-Ziel steht nicht auf der Allowlist");
  // Not even a TLS handshake may happen. Counting requests alone would miss a connection that was
  // opened and then dropped.
  EXPECT_EQ(aps_.Handshakes(), 0);
  for (const CloudRequest& r : cloud_.Requests())
    EXPECT_TRUE(r.path.starts_with("/api/v1/fhir/")) << r.path;
}

TEST_F(PollerTest, IdlesWithoutKeyAndSkipsOnListFailure) {
  // This config has the allowlist but no key, so the round counts as done without asking the cloud
  // for anything.
  WriteConfig({{"allowedFhirHosts", {aps_.hostPort()}}});
  ASSERT_TRUE(tick());
  EXPECT_TRUE(cloud_.Requests().empty());
  // The next tick has to pick up the new config by itself, as nothing is restarted in between.
  WriteReadyConfig();
  cloud_.On(kPending, CloudReply::Text(503, "busy"));
  // A failed list request is logged and skips the round, but tick() still returns true. False is
  // kept for a round that could not start, as TicksNeverOverlap shows.
  ASSERT_TRUE(tick());
  EXPECT_EQ(cloud_.Requests().size(), 1u);
  EXPECT_NE(Logs().find("pending-sends Poll uebersprungen"), std::string::npos);
  EXPECT_NE(Logs().find("pending-sends Abruf fehlgeschlagen (HTTP 503)"), std::string::npos);
}

TEST_F(PollerTest, TicksNeverOverlap) {
  std::promise<void> release;
  // A shared_future can be copied into the handler and waited on repeatedly. Once released, the
  // last tick of the test passes straight through the same handler.
  std::shared_future<void> released = release.get_future().share();
  cloud_.On(kPending, [released](const CloudRequest&) {
    released.wait();
    return CloudReply::Json(200, json::array());
  });
  std::future<bool> first = std::async(std::launch::async, [] { return tick(); });
  // The first tick must be inside its request before the others start, or one of them could win
  // the race and run the round itself.
  ASSERT_TRUE(cloud_.WaitForRequests(kPending, 1));
  // A tick that finds another one running returns false at once instead of waiting for it.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tick());
  release.set_value();
  EXPECT_TRUE(first.get());
  // The five refused ticks sent nothing.
  EXPECT_EQ(cloud_.Requests(kPending).size(), 1u);
  EXPECT_TRUE(tick());
}

TEST_F(PollerTest, BackgroundTasksRunUntilStopped) {
  // Set before StartPoller so that the test does not have to wait for a longer interval.
  env.Set("FHIR_POLL_INTERVAL_MS", "20");
  Pending(json::array());
  cloud_.On("GET /api/v1/fhir/terminal-config", CloudReply::Json(200, {{"apiKey", "from-cloud"}}));
  std::stop_source stop;
  StartKeySync(stop.get_token());
  StartPoller(stop.get_token());
  // The key sync runs at once, the poller after its first interval.
  EXPECT_TRUE(orvo::testing::Eventually([&] { return LoadConfig().APIKey == "from-cloud"; }));
  EXPECT_TRUE(cloud_.WaitForRequests(kPending, 2));
  stop.request_stop();
  StopBackground();
  // Counted only after StopBackground, so a request beyond this number can only come from a task
  // that outlived the stop.
  size_t polls = cloud_.Requests(kPending).size();
  EXPECT_EQ(cloud_.Requests("GET /api/v1/fhir/terminal-config").size(), 1u);
  EXPECT_NE(Logs().find("FHIR-Send-Poller gestartet"), std::string::npos);
  // Nothing runs after the stop.
  EXPECT_FALSE(cloud_.WaitForRequests(kPending, polls + 1, std::chrono::milliseconds(100)));
}

TEST(FhirPollerParts, InjectLeavesTheInputAlone) {
  json bundle = {{"entry", {{{"resource", {{"resourceType", "Patient"}}}}}}};
  json before = bundle;
  auto out = injectKontextIdentifier(bundle, "urn:k", "1");
  ASSERT_TRUE(out);
  EXPECT_EQ(bundle, before);
  // A second run adds the identifier again.
  auto twice = injectKontextIdentifier(*out, "urn:k", "1");
  EXPECT_EQ((*twice)["entry"][0]["resource"]["identifier"].size(), 2u);
  // An object under "entry" is refused just like a missing one: only an array will do.
  EXPECT_FALSE(injectKontextIdentifier(json{{"entry", {{"a", 1}}}}, "s", "k"));
  EXPECT_FALSE(injectKontextIdentifier(json::object(), "s", "k"));
}

TEST(FhirPollerParts, OutcomeAndDiagnostics) {
  auto ok = summarizeTransactionOutcome(TransactionReply({"201 Created", "200 OK"}));
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_TRUE(ok[0].OK && ok[1].OK);
  EXPECT_EQ(ok[0].Location, "Encounter/9");

  // A status without a reason phrase still counts as success, so only entry 2 is named.
  auto mixed = summarizeTransactionOutcome(TransactionReply({"201", "400 Bad Request"}));
  EXPECT_EQ(buildDiagnostics(200, mixed, TransactionReply({"201", "400 Bad Request"})),
            "APS-HTTP 200; Entry 2: 400 Bad Request");

  // An OperationOutcome has no entries, so the summary is empty and the text has to come from its
  // issues. The second issue has no diagnostics and adds nothing.
  json outcome = {{"resourceType", "OperationOutcome"},
                  {"issue", {{{"severity", "error"}, {"diagnostics", "Kontext unbekannt"}}, {{"severity", "x"}}}}};
  auto none = summarizeTransactionOutcome(outcome);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(buildDiagnostics(422, none, outcome), "APS-HTTP 422; error: Kontext unbekannt");

  json nested = {{"entry",
                  {{{"response", {{"status", "bad"}, {"outcome", outcome}}},
                    {"resource", {{"resourceType", "OperationOutcome"}, {"issue", {{{"diagnostics", "plain"}}}}}}}}}};
  // The order is fixed: the entry's status, the OperationOutcome in its resource, then the one in
  // its response. "plain" has no severity and so gets no prefix.
  EXPECT_EQ(buildDiagnostics(500, summarizeTransactionOutcome(nested), nested),
            "APS-HTTP 500; Entry 1: bad; plain; error: Kontext unbekannt");

  std::string longText(500, 'x');
  json longOutcome = {{"resourceType", "OperationOutcome"}, {"issue", {{{"diagnostics", longText}}}}};
  std::string cut = buildDiagnostics(500, {}, longOutcome);
  // The limit of 300 characters covers the whole text. The prefix "APS-HTTP 500; " takes 14, then
  // 285 x follow, and the ellipsis is the 300th.
  EXPECT_EQ(cut.size(), 299u + std::string("…").size());
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(truncateRunes(std::string(300, 'a'), 300), std::string(300, 'a'));
  // Code points, not bytes.
  std::string umlauts;
  for (int i = 0; i < 301; ++i) umlauts += "ü";
  std::string cutUmlauts = truncateRunes(umlauts, 300);
  EXPECT_EQ(cutUmlauts.substr(0, 299 * 2), umlauts.substr(0, 299 * 2));
  // 301 umlauts are one too many, so 299 stay, at two bytes each, plus the ellipsis.
  EXPECT_EQ(cutUmlauts.size(), 299u * 2 + std::string("…").size());
}

TEST(FhirPollerParts, Values) {
  EXPECT_EQ(anyToString(json(42)), "42");
  // A whole number held as a double must lose its decimal point, as ids are put into request
  // paths.
  EXPECT_EQ(anyToString(json(42.0)), "42");
  EXPECT_EQ(anyToString(json(0.5)), "0.5");
  EXPECT_EQ(anyToString(json(1e21)), "1000000000000000000000");
  EXPECT_EQ(anyToString(json("a b")), "a b");
  EXPECT_EQ(anyToString(json(nullptr)), "");
  EXPECT_EQ(parseLeadingInt(" 201 Created"), 201);
  EXPECT_EQ(parseLeadingInt("200"), 200);
  EXPECT_EQ(parseLeadingInt("OK"), -1);
  EXPECT_EQ(parseLeadingInt(""), -1);
  // Digits count only when a blank or the end of the text follows, so this is not read as 20.
  EXPECT_EQ(parseLeadingInt("20x OK"), -1);
}

}  // namespace
}  // namespace orvo::fhir
