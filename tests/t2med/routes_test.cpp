// The /t2med/ routes over loopback against the TLS fake APS: the four setup
// steps, the self-check-in and their failure replies.

#include "t2med/routes.h"

#include <gtest/gtest.h>

#include <future>

#include "certapi/certapi.h"
#include "core/tasks.h"
#include "fake_aps.h"
#include "fixture.h"
#include "http_call.h"
#include "server_harness.h"
#include "store/store.h"
#include "t2med/checkin.h"
#include "t2med/config.h"
#include "t2med/setup.h"
#include "t2med/terminal_error.h"
#include "wait.h"

namespace orvo::t2med {
namespace {

using orvo::testing::ApsReply;
using orvo::testing::FakeAps;
using orvo::testing::ServerHarness;

const std::string kAps = "/aps/rest/selfcheckin/v1/";

class RoutesTest : public testing::T2medTest {
 protected:
  void SetUp() override {
    T2medTest::SetUp();
    aps_.AnswerSelfCheckin();
  }
  void TearDown() override {
    SetSetupCompletedHook(nullptr);
    T2medTest::TearDown();
  }

  struct Reply {
    int status;
    json body;
  };
  Reply Send(const std::string& method, const std::string& path, const json& body = nullptr) {
    http::Headers headers;
    headers.Set("Content-Type", "application/json");
    auto r = orvo::testing::Call(method, agent_.url(path), body.is_null() ? "" : body.dump(), headers);
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  Reply Post(const std::string& path, const json& body = json::object()) { return Send("POST", path, body); }

  json LoginBody() const {
    return {{"host", "127.0.0.1"}, {"port", aps_.port()},     {"username", "empfang"},
            {"password", "geheim"}, {"apiKey", "key-7f3c9e"}, {"stationName", "Kiosk 1"}};
  }
  // The four steps of the UI, each answered 200.
  void SetUpStation() {
    ASSERT_EQ(Post("/t2med/auth", LoginBody()).status, 200);
    ASSERT_EQ(Send("GET", "/t2med/structure").status, 200);
    ASSERT_EQ(Post("/t2med/terminals", {{"doctorRoleId", 11}, {"treatmentLocationId", 21}}).status, 200);
    ASSERT_EQ(Send("GET", "/t2med/waiting-room").status, 200);
    ASSERT_EQ(Post("/t2med/complete", {{"terminalId", "T-1"},
                                       {"slotNr", 1},
                                       {"waitingRoomId", 12},
                                       {"terminalName", "Empfang"},
                                       {"waitingRoomName", "Wartezimmer 1"}})
                  .status,
              200);
  }
  json StoredConfig() { return loadConfig().value_or(json()); }
  json LastBody(const std::string& path) { return json::parse(aps_.CallsTo(kAps + path).back().body); }
  std::vector<store::Item> QueuedTerminalErrors() {
    return store::Default().ReadPendingByKind(std::string(kKindT2medError), 0);
  }

  FakeAps aps_;
  TaskGroup tasks_;
  ServerHarness agent_{dir / "ui", [this](httpapi::Server& s) {
                         Register(s.Mux(), tasks_);
                         certapi::Register(s.Mux(), {.setupExists = [] { return SetupExists(); }});
                       }};
};

TEST_F(RoutesTest, FourStepsSetUpTheStationWithSealedSecrets) {
  std::promise<void> hookRan;
  SetSetupCompletedHook([&] { hookRan.set_value(); });
  SetUpStation();

  EXPECT_EQ(LastBody("start/stationanmelden"), (json{{"name", "Kiosk 1"}}));
  EXPECT_EQ(LastBody("einrichten/terminalsabfragen"),
            (json{{"stationId", 4711}, {"arztrolleId", 11}, {"behandlungsortId", 21}}));
  EXPECT_EQ(LastBody("einrichten/wartebereicheabfragen"), LastBody("einrichten/terminalsabfragen"));
  auto login = aps_.CallsTo(kAps + "start/stationanmelden").at(0);
  EXPECT_EQ(login.headers.Get("Authorization"), "Basic ZW1wZmFuZzpnZWhlaW0=");  // empfang:geheim
  EXPECT_EQ(login.headers.Get("X-API-Key"), "key-7f3c9e");

  json cfg = StoredConfig();
  EXPECT_EQ(cfg["stationId"], 4711);
  EXPECT_EQ(cfg["apsVersion"], "25.4.0");
  EXPECT_EQ(cfg["slotNr"], 1);
  EXPECT_EQ(cfg["waitingRoomName"], "Wartezimmer 1");
  std::string onDisk = orvo::testing::Slurp(ConfigPath());
  for (const char* secret : {"geheim", "key-7f3c9e", "ZW1wZmFuZzpnZWhlaW0="})
    EXPECT_EQ(onDisk.find(secret), std::string::npos) << secret << " in " << onDisk;
  EXPECT_NE(onDisk.find("DPAPI:"), std::string::npos);

  auto exists = Send("GET", "/cert-exists");
  EXPECT_EQ(exists.body["t2medSetup"], true);
  EXPECT_EQ(Post("/t2med/setup-exists").body, (json{{"result", {{"exists", true}}}}));
  EXPECT_EQ(hookRan.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  json snapshot = SnapshotFields();
  EXPECT_EQ(snapshot["t2medTerminalId"], "T-1");
  EXPECT_EQ(snapshot["doctorRoleName"], nullptr);
  EXPECT_EQ(snapshot["api_key_set"], true);
  EXPECT_EQ(snapshot["waitingRooms"],
            (json{{{"id", "12"}, {"name", "Wartezimmer 1"}}, {{"id", "13"}, {"name", "13"}}}));
  EXPECT_EQ(snapshot.dump().find("key-7f3c9e"), std::string::npos);

  for (const char* line : {R"("level":"log","message":"Auth successful.")", R"("level":"log","message":"Setup completed.")"})
    EXPECT_NE(Logs().find(line), std::string::npos) << line;

  // A new login starts over: the earlier choices are gone.
  ASSERT_EQ(Post("/t2med/auth", LoginBody()).status, 200);
  EXPECT_FALSE(StoredConfig().contains("waitingRoomId"));
  EXPECT_EQ(Post("/t2med/setup-exists").body["result"]["exists"], false);
}

TEST_F(RoutesTest, SetupFailuresNameWhatIsMissing) {
  json noStation = LoginBody();
  noStation.erase("stationName");
  struct Case {
    std::string method, path;
    json body;
    std::string error;
  } cases[] = {
      {"POST", "/t2med/auth", json::object(), "Missing required field: host"},
      {"POST", "/t2med/auth", noStation, "Missing required field: stationName"},
      {"GET", "/t2med/structure", nullptr, "No T2med config found"},
      {"GET", "/t2med/waiting-room", nullptr, "No T2med config found"},
      {"POST", "/t2med/terminals", {{"doctorRoleId", 11}}, "Missing required field: treatmentLocationId"},
      {"POST", "/t2med/complete", {{"terminalId", "T-1"}, {"slotNr", 0}, {"waitingRoomId", 12}},
       "Missing required field: slotNr"},
      {"POST", "/t2med/complete", {{"terminalId", "T-1"}, {"slotNr", 1}, {"waitingRoomId", 12}},
       "No T2med config found"},
  };
  // A login refused for a missing field leaves the pins alone.
  const std::string pins = R"({"pins":{"127.0.0.1:1":{"sha256":")" + std::string(64, 'a') + R"(","pinnedAt":"x"}}})";
  dir.Write("proxy/aps-pin.json", pins);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body["error"], c.error);
  }
  EXPECT_EQ(orvo::testing::Slurp(apsPinPath()), pins);
  EXPECT_TRUE(aps_.Calls().empty());
  EXPECT_NE(Logs().find(R"("message":"Auth failed.","meta":{"error":"Missing required field: host"})"),
            std::string::npos)
      << Logs();
}

TEST_F(RoutesTest, OldApsIsRefusedAndTheEarlierFileStays) {
  SetUpStation();
  std::string before = orvo::testing::Slurp(ConfigPath());
  aps_.AnswerJson(kAps + "start/versionenabfragen", {{"statusCode", 0}, {"apsVersion", "25.3.9"}});
  auto r = Post("/t2med/auth", LoginBody());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "T2med APS version 25.3.9 is not supported (requires >= 25.4.0)");
  EXPECT_EQ(orvo::testing::Slurp(ConfigPath()), before);
  EXPECT_TRUE(aps_.CallsTo(kAps + "start/stationanmelden").size() == 1) << "no second login call";
}

TEST_F(RoutesTest, UnknownPathsAndMethodsAre404) {
  for (auto [method, path] : {std::pair{"GET", "/t2med/setup-exists"}, std::pair{"POST", "/t2med/structure"},
                              std::pair{"GET", "/t2med/checkin"}, std::pair{"POST", "/t2med/nope"},
                              std::pair{"POST", "/t2med/auth/"}}) {
    auto r = Send(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, (json{{"error", "Not found"}}));
  }
}

TEST_F(RoutesTest, CheckinFromCardToWaitingRoom) {
  SetUpStation();
  auto card = Post("/t2med/requestCheckin", {{"note", "Rezept"}});
  ASSERT_EQ(card.status, 200);
  EXPECT_EQ(card.body, (json{{"sitzungHandle", "S-1"}}));
  EXPECT_EQ(LastBody("checkin/karteanfordern"), (json{{"stationId", 4711},
                                                      {"arztrolleId", 11},
                                                      {"behandlungsortId", 21},
                                                      {"terminalId", "T-1"},
                                                      {"slotNr", 1},
                                                      {"hinweis", "Rezept"}}));

  auto patient = Post("/t2med/checkin", {{"sitzungHandle", "S-1"}});
  ASSERT_EQ(patient.status, 200);
  EXPECT_EQ(patient.body, (json{{"firstName", "Erika"},
                                {"lastName", "Mustermann"},
                                {"birthDate", "1964-08-12"},
                                {"patientNumber", "1001"}}));
  // Read, eject, process, in that order, each with the card-step body.
  std::vector<std::string> order;
  for (const auto& c : aps_.Calls()) order.push_back(c.path.substr(kAps.size()));
  EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
            (std::vector<std::string>{"checkin/karteeinlesen", "checkin/karteauswerfen", "checkin/karteverarbeiten"}));
  EXPECT_EQ(LastBody("checkin/karteverarbeiten"),
            (json{{"stationId", 4711}, {"arztrolleId", 11}, {"behandlungsortId", 21}, {"sitzungHandle", "S-1"}}));

  auto entry = Post("/t2med/waiting-room/entry", {{"sitzungHandle", "S-1"}, {"wartebereichId", "7"}});
  ASSERT_EQ(entry.status, 200);
  EXPECT_EQ(entry.body["eintragId"], 99);
  json sent = LastBody("checkin/wartebereicheintragerstellen");
  EXPECT_EQ(sent["wartebereichId"], 7) << "a number, as the configured id is one";
  EXPECT_EQ(sent["notiz"], "");
  EXPECT_TRUE(QueuedTerminalErrors().empty());
  const std::string logged = Logs();
  for (std::string line : {"Requested checkin successful.", "Checkin successful.",
                           "Create waiting room entry successful."})
    EXPECT_NE(logged.find("\"level\":\"log\",\"message\":\"" + line + "\""), std::string::npos) << line;
}

TEST_F(RoutesTest, WaitingRoomIdFollowsTheTypeOfTheConfiguredOne) {
  struct Case {
    json configured;
    std::string requested;
    json sent;
  } cases[] = {
      {12, "7", 7}, {"12", "7", "7"}, {12, "", 12}, {12, "Raum 2", "Raum 2"}, {nullptr, "7", "7"},
  };
  for (const auto& c : cases) {
    Config cfg = {{"waitingRoomId", c.configured}};
    EXPECT_EQ(resolveWartebereichId(cfg, c.requested), c.sent) << c.configured << " " << c.requested;
  }
}

TEST_F(RoutesTest, SecondReadOfOneHandleIsRefusedWhileTheFirstRuns) {
  SetUpStation();
  std::promise<void> release;
  ApsReply slow{200, R"({"statusCode":0,"kartendaten":{"vorname":"Erika","nachname":"M","geburtsdatum":"1964"}})",
                release.get_future().share()};
  aps_.Answer(kAps + "checkin/karteeinlesen", slow);
  auto first = std::async(std::launch::async, [&] { return Post("/t2med/checkin", {{"sitzungHandle", "S-1"}}); });
  ASSERT_TRUE(aps_.WaitForCalls(kAps + "checkin/karteeinlesen", 1));

  auto second = Post("/t2med/checkin", {{"sitzungHandle", "S-1"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, (json{{"error", "checkin already in progress"},
                               {"source", "t2med"},
                               {"userMessage", kMsgCard},
                               {"level", "error"},
                               {"operation", "checkin"}}));
  // Another handle is not held up by the first.
  aps_.Answer(kAps + "checkin/karteeinlesen", ApsReply{200, slow.body, {}});
  EXPECT_EQ(Post("/t2med/checkin", {{"sitzungHandle", "S-2"}}).status, 200);

  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(Post("/t2med/checkin", {{"sitzungHandle", "S-1"}}).status, 200) << "accepted again after the first";
  EXPECT_TRUE(QueuedTerminalErrors().empty());
  EXPECT_EQ(Logs().find("\"Check-in failed.\""), std::string::npos);
}

TEST_F(RoutesTest, BusinessFailuresAre422WithThePatientMessage) {
  SetUpStation();
  aps_.AnswerJson(kAps + "checkin/karteeinlesen", {{"statusCode", 513}, {"statusText", "Karte fehlt"}});
  auto r = Post("/t2med/checkin", {{"sitzungHandle", "S-1"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["userMessage"], kMsgCard);
  EXPECT_EQ(r.body["error"], "Check-in failed");
  EXPECT_EQ(aps_.CallsTo(kAps + "checkin/karteauswerfen").size(), 1u);
  EXPECT_TRUE(aps_.CallsTo(kAps + "checkin/karteverarbeiten").empty());

  aps_.AnswerJson(kAps + "checkin/wartebereicheintragerstellen", {{"statusCode", 604}});
  r = Post("/t2med/waiting-room/entry", {{"sitzungHandle", "S-1"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["userMessage"], kMsgRegistration);
  EXPECT_EQ(r.body["level"], "warning");
  EXPECT_EQ(LastBody("checkin/wartebereicheintragerstellen")["wartebereichId"], 12);
  EXPECT_EQ(QueuedTerminalErrors().size(), 2u);
}

TEST_F(RoutesTest, PatientDataFallsBackToTheCardAndNeedsNames) {
  SetUpStation();
  aps_.AnswerJson(kAps + "checkin/karteverarbeiten",
                  {{"statusCode", 0}, {"patientendaten", {{"nachname", "Musterfrau"}}}});
  auto r = Post("/t2med/checkin", {{"sitzungHandle", "S-1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"firstName", "Erika"},
                          {"lastName", "Musterfrau"},
                          {"birthDate", "1964-08-12"},
                          {"patientNumber", ""}}));

  aps_.AnswerJson(kAps + "checkin/karteeinlesen", {{"statusCode", 0}, {"kartendaten", "kaputt"}});
  r = Post("/t2med/checkin", {{"sitzungHandle", "S-1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "Patient data could not be read");
  EXPECT_EQ(r.body["userMessage"], kMsgCard);
}

TEST_F(RoutesTest, CheckinNeedsTheWholeContext) {
  SetUpStation();
  Config cfg = StoredConfig();
  cfg.erase("terminalId");
  cfg.erase("slotNr");
  ASSERT_TRUE(saveConfig(cfg));
  for (const char* path : {"/t2med/requestCheckin", "/t2med/checkin", "/t2med/waiting-room/entry"}) {
    auto r = Post(path, {{"sitzungHandle", "S-1"}});
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body["error"], "T2med not configured: missing terminalId") << path;
  }
  cfg["terminalId"] = "T-1";
  ASSERT_TRUE(saveConfig(cfg));
  ASSERT_EQ(Post("/t2med/requestCheckin").status, 200);
  json sent = LastBody("checkin/karteanfordern");
  EXPECT_EQ(sent["slotNr"], 0);
  EXPECT_FALSE(sent.contains("hinweis"));
  EXPECT_EQ(Post("/t2med/checkin").body["error"], "Missing required field: sitzungHandle (call requestCheckin first)");
}

TEST_F(RoutesTest, ChangedApsCertificateIsRefusedBeforeAnyByte) {
  SetUpStation();
  size_t before = aps_.Calls().size();
  aps_.SwapCertificate(orvo::testing::TestCertificate::Generate("other"));
  auto r = Post("/t2med/requestCheckin");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["userMessage"], kMsgCard);
  EXPECT_EQ(aps_.Calls().size(), before) << "nothing reached the APS";
  ASSERT_TRUE(orvo::testing::Eventually([&] { return !Reports().empty(); }));
  EXPECT_EQ(Reports()[0].operation, "aps_cert_pin");
}

}  // namespace
}  // namespace orvo::t2med
