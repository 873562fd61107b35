// The folder sync end to end: the real agent binary with its folders in a
// temp dir, a stored credential and the fake cloud behind BACKEND_HOST.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "agent_process.h"
#include "core/json.h"
#include "env_guard.h"
#include "fake_cloud.h"
#include "gdt/gdt.h"
#include "raw_client.h"
#include "sandbox.h"
#include "scrub/kvdt.h"
#include "scrub/tagesliste.h"
#include "temp_dir.h"
#include "wait.h"
#include "xdt.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CloudReply;
using testing::TempDir;

using testing::XdtLine;

// Waits (real time) until cond holds; the agent is a process of its own.
template <class Cond>
bool Eventually(Cond cond) {
  // Replaces the helper's default limit with 20 s for this file.
  return testing::Eventually(cond, 20s);
}

// The fixture for all the sync tests. The constructor sets up the cloud, the credential and the
// input folders, and each test adds replies and files before it calls Start. The agent may scan at
// once, so whatever it should find or be told has to be in place by then.
class SyncE2E : public ::testing::Test {
 protected:
  SyncE2E() {
    cloud.UseAsBackend(env);
    cloud.On("POST /api/v1/client/heartbeat", CloudReply::Json(200, json::object()));
    box.dir.Write("home/certificate-token.json", R"({"token":"term-7f3a"})");
    fs::create_directories(box.dir / "gdt");
    fs::create_directories(box.dir / "watch");
  }

  // Merges config over the defaults, member by member at the top level, so a test names only what
  // differs. It can be called again in one test: the folders and the store stay, which makes the
  // second call a restart.
  void Start(json config = json::object()) {
    json cfg = {{"enabled", true},
                {"setup_completed", false},
                {"gdt_folder", (box.dir / "gdt").string()},
                {"watch_folder", (box.dir / "watch").string()},
                {"processed_folder", (box.dir / "processed").string()},
                {"upload_enabled", true}};
    cfg.update(config);
    box.WriteSyncConfig(cfg.dump(2));
    agent.reset();  // a killed agent's process is collected first
    agent = std::make_unique<testing::AgentProcess>(ORVO_AGENT_BIN, box, out.path());
    ASSERT_TRUE(agent->up()) << Logs();
  }

  // The outbox store file of the agent.
  json Store() {
    std::ifstream in(box.StoreFile());
    // The agent may not have written the store yet, or the read may fail to parse. Either gives an
    // empty object, so a polling caller simply tries again.
    json j = json::parse(in, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  std::string Logs() const { return agent ? agent->Logs() : ""; }
  // One member of GET /sync/status; an empty object when there is none.
  json StatusMember(const std::string& name) {
    testing::RawConnection c(agent->port());
    c.Send("GET /sync/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string reply = c.ReadAll();
    auto at = reply.find("\r\n\r\n");
    // Without a blank line in the reply, substr starts at the end and gives an empty text, which
    // does not parse and leads to the empty object.
    json j = json::parse(reply.substr(at == std::string::npos ? reply.size() : at + 4), nullptr, false);
    return j.is_discarded() ? json::object() : j.value(name, json::object());
  }

  // The agent is declared last and so destroyed first, while the cloud and the folders it uses
  // still exist.
  testing::EnvGuard env;
  testing::FakeCloud cloud;
  testing::Sandbox box;
  TempDir out;
  std::unique_ptr<testing::AgentProcess> agent;
};

TEST_F(SyncE2E, HeartbeatAtStartCarriesTheCredential) {
  Start();
  // The FHIR key sync calls the cloud at start too; only the heartbeat counts here.
  ASSERT_TRUE(cloud.WaitForRequests("POST /api/v1/client/heartbeat", 1, 20s)) << Logs();
  auto beats = cloud.Requests("POST /api/v1/client/heartbeat");
  ASSERT_FALSE(beats.empty());
  // The token is the one from home/certificate-token.json.
  EXPECT_EQ(beats[0].headers.Get("Authorization"), "Bearer term-7f3a");
  json body = json::parse(beats[0].body);
  EXPECT_EQ(body["syncEnabled"], true);
  // The heartbeat also reports the outbox, which is empty because no input file was written.
  EXPECT_EQ(body["outbox"]["pending"], 0);
}

TEST_F(SyncE2E, PatientCallsInLatin9AndCp437ArriveAndTheFilesGo) {
  cloud.On("POST /api/v1/patient/call", CloudReply::Json(200, json::object()));
  // ISO 8859-15 labelled in 9206, and code page 437 without a label.
  box.dir.Write("gdt/Zimmer2.gdt", XdtLine("8000", "6302") + XdtLine("9206", "4") +
                                    XdtLine("3101", "M\xFCller") + XdtLine("3102", "J\xFCrgen") +
                                    XdtLine("3103", "01021980"));
  // In code page 437 the bytes 94, E1 and 8E are ö, ß and Ä, so the name reads Größ, Änne. The
  // agent has to recognise the encoding itself, as the file has no 9206 line.
  box.dir.Write("gdt/Labor", XdtLine("8000", "6302") + XdtLine("3101", "Gr\x94\xE1") +
                              XdtLine("3102",
                                   "\x8E"
                                   "nne") +
                              XdtLine("3103", "31121999"));
  Start();
  ASSERT_TRUE(Eventually([&] { return cloud.Requests("POST /api/v1/patient/call").size() >= 2; }))
      << Logs();
  auto calls = cloud.Requests("POST /api/v1/patient/call");
  // The two files may be delivered in either order, so the bodies are compared as a set.
  std::set<std::string> bodies;
  for (const auto& c : calls) {
    EXPECT_EQ(c.headers.Get("Authorization"), "Bearer term-7f3a");
    bodies.insert(c.body);
  }
  // The whole body is compared. The birth date 01021980 is day, month and year and becomes
  // 1980-02-01, and the room is the file name without its extension.
  EXPECT_TRUE(
      bodies.contains("{\"firstName\":\"J\xC3\xBCrgen\",\"lastName\":\"M\xC3\xBCller\","
                      "\"birthDate\":\"1980-02-01\","
                      "\"room\":\"Zimmer2\",\"shadowCall\":true}"))
      << *bodies.begin();
  EXPECT_TRUE(
      bodies.contains("{\"firstName\":\"\xC3\x84nne\",\"lastName\":\"Gr\xC3\xB6\xC3\x9F\","
                      "\"birthDate\":\"1999-12-31\","
                      "\"room\":\"Labor\",\"shadowCall\":true}"))
      << *bodies.rbegin();
  // The input files go only some time after the cloud has received the calls, hence another wait.
  EXPECT_TRUE(Eventually(
      [&] { return !fs::exists(box.dir / "gdt/Zimmer2.gdt") && !fs::exists(box.dir / "gdt/Labor"); }));
}

TEST_F(SyncE2E, RefusedCallGoesToFehlerUnavailableCallWaits) {
  // One route gives both outcomes, chosen by the name in the body: 404 is final, 503 is worth
  // another try.
  cloud.On("POST /api/v1/patient/call", [](const testing::CloudRequest& r) {
    return CloudReply::Json(r.body.find("Refused") != std::string::npos ? 404 : 503,
                            json::object());
  });
  box.dir.Write("gdt/a.gdt", XdtLine("8000", "6302") + XdtLine("3101", "Refused") + XdtLine("3102", "X"));
  box.dir.Write("gdt/b.gdt", XdtLine("8000", "6302") + XdtLine("3101", "Later") + XdtLine("3102", "Y"));
  Start();
  ASSERT_TRUE(Eventually([&] { return fs::exists(box.dir / "gdt/fehler/a.gdt"); })) << Logs();
  // Waits for the state after the first failed attempt. The next one is due 30 s later, which is
  // longer than this 20 s wait, so attempts cannot run past 1 unnoticed.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& item : Store().value("outbox", json::array()))
      if (item["payload"]["lastName"] == "Later" && item["attempts"] == 1) return true;
    return false;
  })) << Logs();

  json store = Store();
  for (const auto& item : store["outbox"]) {
    if (item["payload"]["lastName"] == "Refused") {
      EXPECT_EQ(item["status"], "dead");
      EXPECT_EQ(item["lastError"], "patient/call HTTP 404");
    } else {
      EXPECT_EQ(item["status"], "pending");
      EXPECT_EQ(item["lastError"], "patient/call HTTP 503");
      auto due = item["nextRetryAt"].get<std::string>(), at = item["updatedAt"].get<std::string>();
      // 30 s ahead of the attempt: same date, seconds field 30 s later.
      auto secs = [](const std::string& t) {
        // Takes hours, minutes and seconds from a text such as 2025-03-01T23:59:45Z, at positions
        // 11, 14 and 17.
        return std::stoi(t.substr(11, 2)) * 3600 + std::stoi(t.substr(14, 2)) * 60 +
               std::stoi(t.substr(17, 2));
      };
      // Adding a day before the modulo covers midnight: an attempt at 23:59:45 (86385) that is due
      // at 00:00:15 (15) gives 15 - 86385 + 86400 = 30.
      EXPECT_EQ((secs(due) - secs(at) + 86400) % 86400, 30) << due << " " << at;
    }
  }
  // The file of a waiting call stays where it is, unlike the refused one, which moved to fehler.
  EXPECT_TRUE(fs::exists(box.dir / "gdt/b.gdt"));
}

TEST_F(SyncE2E, PdfUploadArrivesAsMultipartAndMovesUnderAFreeName) {
  cloud.On("POST /api/v1/document/classify", CloudReply::Json(201, json::object()));
  // Takes the name in the target folder, so the upload has to move to Befund_1.pdf and must not
  // overwrite this one.
  box.dir.Write("processed/Befund.pdf", "older");
  box.dir.Write("watch/Befund.pdf", "%PDF-1.7 scan");
  box.dir.Write("watch/notiz.txt", "stays");
  Start();
  ASSERT_TRUE(Eventually([&] { return fs::exists(box.dir / "processed/Befund_1.pdf"); })) << Logs();
  auto ups = cloud.Requests("POST /api/v1/document/classify");
  // Exactly one upload: notiz.txt in the same folder is not sent.
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].headers.Get("Authorization"), "Bearer term-7f3a");
  // Only the beginning is compared, since the boundary after it is chosen by the sender.
  EXPECT_EQ(ups[0].headers.Get("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(ups[0].body.find("name=\"file\"; filename=\"Befund.pdf\""), std::string::npos);
  EXPECT_NE(ups[0].body.find("%PDF-1.7 scan"), std::string::npos);
  // The moved file has the new content, so the two PDFs were not mixed up.
  EXPECT_EQ(testing::Slurp(box.dir / "processed/Befund_1.pdf"), "%PDF-1.7 scan");
  EXPECT_TRUE(fs::exists(box.dir / "watch/notiz.txt"));
}

TEST_F(SyncE2E, OutboundOrderArrivesWithItsPayload) {
  cloud.On("POST /api/v1/patient/outbound", CloudReply::Json(201, json::object()));
  fs::create_directories(box.dir / "out");
  // Field 8315 comes back as gdtEmpfaenger, 8316 as gdtSender, 3000 as patientRef and 3619 as
  // email. The birth date is turned round from 24121970 to 1970-12-24.
  box.dir.Write("out/auftrag.gdt", XdtLine("8000", "6302") + XdtLine("8315", "ORVO") + XdtLine("8316", "T2MD") +
                                    XdtLine("3000", "77") + XdtLine("3101", "Schmidt") +
                                    XdtLine("3102", "Anna") + XdtLine("3103", "24121970") +
                                    XdtLine("3110", "2") + XdtLine("3619", "anna@example.de"));
  Start({{"outbound_folder", (box.dir / "out").string()}});
  // The file moves to a folder beside the outbound one, named after it with "-processed".
  ASSERT_TRUE(Eventually([&] { return fs::exists(box.dir / "out-processed/auftrag.gdt"); })) << Logs();
  auto orders = cloud.Requests("POST /api/v1/patient/outbound");
  ASSERT_EQ(orders.size(), 1u);
  json body = json::parse(orders[0].body);
  EXPECT_EQ(body["firstName"], "Anna");
  EXPECT_EQ(body["lastName"], "Schmidt");
  EXPECT_EQ(body["birthDate"], "1970-12-24");
  EXPECT_EQ(body["email"], "anna@example.de");
  EXPECT_EQ(body["patientRef"], "77");
  EXPECT_EQ(body["gdtEmpfaenger"], "ORVO");
  EXPECT_EQ(body["gdtSender"], "T2MD");
  // Paths on this machine must not be sent to the cloud.
  EXPECT_FALSE(body.contains("filePath"));
  EXPECT_FALSE(body.contains("processedFolder"));
}

TEST_F(SyncE2E, StatusRouteShowsTheRuntime) {
  Start();
  // Any request will do here; it shows that the agent's background work has begun.
  ASSERT_TRUE(cloud.WaitForRequests(1, 20s));
  testing::RawConnection c(agent->port());
  c.Send("GET /sync/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string reply = c.ReadAll();
  // The values before any billing file or return record has been seen. They are compared as text,
  // so the order of the members counts.
  EXPECT_NE(reply.find("{\"abrechnung\":{\"ok\":false,\"hochgeladen\":false},\"ruecksatz\":{\"offen\":0},"
                       "\"running\":true}"),
            std::string::npos)
      << reply;
}

TEST_F(SyncE2E, SetupSnapshotAtStartAndAfterACompletedSetupIsSaved) {
  cloud.On("POST /api/v1/client/setup-snapshot", CloudReply::Json(200, json::object()));
  // A share saved earlier: the start connects it again with the real
  // mount.cifs, which cannot succeed here, and goes on.
  box.dir.Write("programdata/TarnwickSystems/Orvo-Local/smb.json",
                R"({"unc":"\\\\127.0.0.1\\praxis","user":"praxis","password":"Geheim!1","configured":true})");
  // With the setup already completed, the start alone must send a snapshot.
  Start({{"setup_completed", true}, {"outbound_folder", (box.dir / "out").string()}});
  ASSERT_TRUE(cloud.WaitForRequests("POST /api/v1/client/setup-snapshot", 1, 20s)) << Logs();
  auto sent = cloud.Requests("POST /api/v1/client/setup-snapshot");
  json snapshot = json::parse(sent[0].body)["snapshot"];
  EXPECT_EQ(snapshot["sync"]["setup_completed"], true);
  // The snapshot says only that a password is set. Comparing the whole object also rules out any
  // further member.
  EXPECT_EQ(snapshot["smb"], (json{{"unc", "\\\\127.0.0.1\\praxis"}, {"user", "praxis"}, {"configured", true},
                                   {"password_set", true}}));
  // A part of the password is enough for the search, and the logs are searched the same way below.
  EXPECT_EQ(sent[0].body.find("Geheim"), std::string::npos);
  EXPECT_NE(Logs().find("SMB remap on boot skipped"), std::string::npos);
  EXPECT_EQ(Logs().find("Geheim"), std::string::npos);

  testing::RawConnection c(agent->port());
  std::string body = R"({"setup_completed":true,"outbound_folder":")" + (box.dir / "out").string() + "\"}";
  // Saving a configuration with a completed setup must send another snapshot. The count of 2
  // includes the one from the start.
  c.Send(fmt::format("POST /sync/config HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body));
  EXPECT_NE(c.ReadAll().find("200 OK"), std::string::npos);
  EXPECT_TRUE(cloud.WaitForRequests("POST /api/v1/client/setup-snapshot", 2, 20s)) << Logs();
}

// Return records from the fake cloud into the outbound folder "out".
class RuecksatzE2E : public SyncE2E {
 protected:
  RuecksatzE2E() {
    fs::create_directories(box.dir / "out");
    cloud.On("GET /api/v1/outbound/ruecksaetze/*", [](const testing::CloudRequest& r) {
      // Cuts the id out of the path: .../ruecksaetze/R1/pdf leaves "R1/pdf" and then "R1". The PDF
      // text contains the id, so a test can tell which record a file belongs to.
      std::string id = r.path.substr(std::string("/api/v1/outbound/ruecksaetze/").size());
      id = id.substr(0, id.find('/'));
      // R3 never gets its PDF, which gives the tests a record that keeps failing.
      if (id == "R3") return CloudReply::Json(500, json::object());
      return CloudReply::Text(200, "%PDF-1.4 " + id, "application/pdf");
    });
    cloud.On("POST /api/v1/outbound/ruecksaetze/*", CloudReply::Json(200, json::object()));
  }
  static json Record(const std::string& id) {
    return {{"id", id},           {"patient_ref", "4711"}, {"nachname", "Schmidt"}, {"vorname", "Anna"},
            {"geburtsdatum", "1970-12-24"}, {"ort", "Kiel"},  {"gdt_empfaenger", "T2MD"},
            {"gdt_sender", "ORVO"}, {"nachweis_text", "Befund"}, {"inhalt", "Beleg"}};
  }
  void Pending(const json& list) {
    // This path also fits the wildcard from the constructor. The tests rely on the exact entry
    // answering it.
    cloud.On("GET /api/v1/outbound/ruecksaetze/pending", CloudReply::Json(200, list));
  }
  void StartWithOutbound() { Start({{"outbound_folder", (box.dir / "out").string()}}); }
  // The agent posts a result once a record is delivered, so this count serves as the sign of
  // completion.
  size_t Results(const std::string& id) {
    return cloud.Requests("POST /api/v1/outbound/ruecksaetze/" + id + "/result").size();
  }
  json RuecksatzStatus() { return StatusMember("ruecksatz"); }
};

TEST_F(RuecksatzE2E, RecordsArriveOneAtATimeAndAFailedDownloadWaitsForRetry) {
  // All three are offered at once, but they share one target file, T2MDOR.gdt, so each must wait
  // until the one before it has been taken.
  Pending(json::array({Record("R1"), Record("R2"), Record("R3")}));
  StartWithOutbound();
  fs::path gdtFile = box.dir / "out/T2MDOR.gdt";
  ASSERT_TRUE(Eventually([&] { return Results("R1") == 1; })) << Logs();
  fs::path pdf = box.dir / "out/Orvo-Beleg-R1.pdf";
  EXPECT_EQ(testing::Slurp(pdf), "%PDF-1.4 R1");
  // Built with the program's own encoder: the test checks that the right values and the full path
  // of the PDF arrive, not the format itself.
  auto expected = gdt::EncodeRuecksatz("T2MD", "ORVO", "4711", "Schmidt", "Anna", "1970-12-24", "Kiel", "Befund",
                                       "Beleg", pdf.string());
  ASSERT_TRUE(expected);
  EXPECT_EQ(testing::Slurp(gdtFile), *expected);
  EXPECT_EQ(cloud.Requests("POST /api/v1/outbound/ruecksaetze/R1/result").at(0).headers.Get("Authorization"),
            "Bearer term-7f3a");
  EXPECT_EQ(Results("R2"), 0u) << "R2 waits while T2MDOR.gdt is there";
  EXPECT_TRUE(cloud.Requests("POST /api/v1/patient/outbound").empty()) << "the agent's own files are no orders";

  // Nothing wakes the worker when T2med takes the file: the next record goes
  // with one of its 15 s passes (a kick's pass may take the place of one).
  constexpr auto kTwoPasses = 40s;
  // Removing the file plays the part of the practice software and frees the name for the next
  // record.
  fs::remove(gdtFile);  // T2med imports the record
  ASSERT_TRUE(testing::Eventually([&] { return Results("R2") == 1; }, kTwoPasses)) << Logs();
  EXPECT_TRUE(fs::exists(box.dir / "out/Orvo-Beleg-R2.pdf"));
  fs::remove(gdtFile);
  ASSERT_TRUE(testing::Eventually(
      [&] { return RuecksatzStatus().value("letzterFehler", "") == "ruecksatz pdf HTTP 500"; }, kTwoPasses))
      << Logs();
  json status = RuecksatzStatus();
  // Only R3 is left. The time of the last success stays in the status beside the newer error.
  EXPECT_EQ(status["offen"], 1);
  EXPECT_TRUE(status.contains("letzterErfolg"));
  json store = Store();
  // The loop covers every return record in the store and expects each to be pending, so the
  // delivered R1 and R2 must be gone from it.
  for (const auto& item : store["outbox"])
    if (item["kind"] == "ruecksatz") {
      EXPECT_EQ(item["status"], "pending");
      EXPECT_GE(item["attempts"], 1);
    }
  // A record whose PDF is missing must not leave a GDT file that points to it.
  EXPECT_FALSE(fs::exists(gdtFile));
}

TEST_F(RuecksatzE2E, ElevenWaitingRecordsDoNotHoldUpAPatientCall) {
  // The leftover file blocks the target name for the whole test, so no record can be delivered.
  box.dir.Write("out/T2MDOR.gdt", "T2med has not taken the last one yet");
  json list = json::array();
  for (int i = 0; i < 11; ++i) list.push_back(Record("W" + std::to_string(i)));
  Pending(list);
  cloud.On("POST /api/v1/patient/call", CloudReply::Json(200, json::object()));
  StartWithOutbound();
  // The call is dropped only after all eleven are queued; otherwise it could slip through ahead of
  // them.
  ASSERT_TRUE(Eventually([&] { return RuecksatzStatus().value("offen", 0) == 11; })) << Logs();
  box.dir.Write("gdt/Zimmer1.gdt", XdtLine("8000", "6302") + XdtLine("3101", "Meier") + XdtLine("3102", "Paul"));
  EXPECT_TRUE(Eventually([&] { return !cloud.Requests("POST /api/v1/patient/call").empty(); })) << Logs();
  EXPECT_EQ(RuecksatzStatus()["offen"], 11);
  // A blocked record does not even fetch its PDF, so waiting costs no download.
  EXPECT_TRUE(cloud.Requests("GET /api/v1/outbound/ruecksaetze/W0/pdf").empty());
}

// A small KVDT file with a patient's number, name and birth date.
std::string Kvdt() {
  // The ü in the name is the single byte FC in this encoding, and the upload test searches for
  // exactly that byte sequence.
  std::string s = XdtLine("8000", "0101") + XdtLine("9206", "3");
  for (int i = 0; i < 8; ++i) s += XdtLine("6001", "I10");
  return s + XdtLine("3000", "4711") + XdtLine("3101", "M\xFCller") + XdtLine("3103", "24121970") +
         XdtLine("8000", "0102");
}

// Adds the billing folder, in which the agent reads from inbox and keeps the scrubbed copies in
// archiv.
class BillingE2E : public SyncE2E {
 protected:
  void StartBilling() { Start({{"abrechnung_folder", (box.dir / "abr").string()}}); }
  json Status() { return StatusMember("abrechnung"); }
};

TEST_F(BillingE2E, KvdtArrivesScrubbedAndTheRawFileGoesOnlyAfterAcceptance) {
  const std::string raw = Kvdt();
  // The expected text comes from the scrubber itself, so these tests check the delivery and not
  // the scrubbing rules.
  const std::string scrubbed = scrub::Scrub(raw).value().output;
  // The first upload is still in flight when the agent dies.
  cloud.Queue("POST /api/v1/abrechnung/sync/kvdt",
              CloudReply::Json(200, json::object()).Delay(std::chrono::minutes(1)));
  cloud.On("POST /api/v1/abrechnung/sync/kvdt", CloudReply::Json(200, json::object()));
  box.dir.Write("abr/inbox/Z01.con", raw);
  StartBilling();
  ASSERT_TRUE(Eventually([&] {
    return cloud.Requests("POST /api/v1/abrechnung/sync/kvdt").size() == 1;
  })) << Logs();
  // SIGKILL leaves the agent no chance to tidy up, so the files now show what was on disk in the
  // middle of the upload.
  agent->process().Signal(SIGKILL);
  agent->process().Wait(15s);
  // No acceptance had arrived, so the raw file must still be there, unchanged. The scrubbed copy
  // was already written before the upload ended.
  EXPECT_EQ(testing::Slurp(box.dir / "abr/inbox/Z01.con"), raw);
  EXPECT_EQ(testing::Slurp(box.dir / "abr/archiv/Z01.con"), scrubbed);

  StartBilling();
  ASSERT_TRUE(Eventually([&] { return !fs::exists(box.dir / "abr/inbox/Z01.con"); })) << Logs();
  // The restart repeats the upload. If the worker delivered it before the
  // watcher's first scan re-filed the raw file, that copy goes up once more.
  auto ups = cloud.Requests("POST /api/v1/abrechnung/sync/kvdt");
  ASSERT_GE(ups.size(), 2u);
  ASSERT_LE(ups.size(), 3u);
  for (const auto& up : ups) {
    EXPECT_EQ(up.headers.Get("Authorization"), "Bearer term-7f3a");
    EXPECT_NE(up.body.find("name=\"file\"; filename=\"Z01.con\"\r\n"), std::string::npos) << up.body;
    // The blank line before and the boundary after the text show that the file part is the
    // scrubbed copy and nothing more.
    EXPECT_NE(up.body.find("\r\n\r\n" + scrubbed + "\r\n--"), std::string::npos);
    EXPECT_EQ(up.body.find("M\xFCller"), std::string::npos);
  }
  // The copy and its report stay. (Whether the restart filed a second copy
  // depends on whether the watcher read the raw file before the upload ended.)
  for (const char* name : {"Z01.con", "Z01.con.report.txt"})
    EXPECT_TRUE(fs::exists(box.dir / "abr/archiv" / name)) << name;

  // A file dropped while the agent runs: the status follows it to the end.
  box.dir.Write("abr/inbox/Z02.con", raw);
  ASSERT_TRUE(Eventually([&] { return !fs::exists(box.dir / "abr/inbox/Z02.con"); })) << Logs();
  // The status may follow the deletion a moment later, so it is polled before the details are
  // read.
  EXPECT_TRUE(Eventually([&] { return Status().value("hochgeladen", false); }));
  json st = Status();
  EXPECT_EQ(st["lastFile"], "Z02.con");
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["message"], "Hochgeladen, Rohdatei geloescht");
  // Kvdt() has one patient with one birth date, hence 1 for both counts.
  EXPECT_EQ(st["pseudonymisiert"], 1);
  EXPECT_EQ(st["geburtsjahrReduziert"], 1);
}

TEST_F(BillingE2E, ImplausibleFileIsNotUploadedAndStays) {
  box.dir.Write("abr/inbox/kaputt.con", "Dies ist keine Abrechnung.\r\n");
  StartBilling();
  // The member lastFile appears once a file has been handled, here with a refusal.
  ASSERT_TRUE(Eventually([&] { return Status().contains("lastFile"); })) << Logs();
  json st = Status();
  EXPECT_EQ(st["ok"], false);
  EXPECT_EQ(st["message"], "Scrub abgebrochen: Eingabedatei ist keine plausible KVDT-Datei:");
  EXPECT_TRUE(fs::exists(box.dir / "abr/inbox/kaputt.con"));
  // is_empty throws when the folder does not exist, so this also shows that the agent created
  // archiv, and that no copy was left in it.
  EXPECT_TRUE(fs::is_empty(box.dir / "abr/archiv"));
  EXPECT_TRUE(cloud.Requests("POST /api/v1/abrechnung/sync/kvdt").empty());
}

TEST_F(BillingE2E, DayListArrivesScrubbed) {
  // 201 must count as acceptance just as 200 does for the KVDT file; otherwise the raw list would
  // never go.
  cloud.On("POST /api/v1/abrechnung/sync/tagesliste", CloudReply::Json(201, json::object()));
  const std::string raw =
      "Patientennummer;Datum;Fachinformationstyp;Name;Geburtsdatum\r\n"
      "12345;01.03.2025;Diagnose;Muster;15.06.1980\r\n";
  box.dir.Write("abr/inbox/Tagesliste.csv", raw);
  StartBilling();
  ASSERT_TRUE(Eventually([&] { return !fs::exists(box.dir / "abr/inbox/Tagesliste.csv"); })) << Logs();
  // The raw file is gone by now, so the upload is complete and the count is final.
  auto ups = cloud.Requests("POST /api/v1/abrechnung/sync/tagesliste");
  ASSERT_EQ(ups.size(), 1u);
  std::string scrubbed = scrub::ScrubTagesliste(raw).value().output;
  EXPECT_NE(ups[0].body.find("\r\n\r\n" + scrubbed + "\r\n--"), std::string::npos);
  EXPECT_EQ(ups[0].body.find("Muster"), std::string::npos);
  // The archive must hold the same text that was uploaded.
  EXPECT_EQ(testing::Slurp(box.dir / "abr/archiv/Tagesliste.csv"), scrubbed);
}

}  // namespace
}  // namespace orvo
