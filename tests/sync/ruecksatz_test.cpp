// Return records: the pull, the handler's outcomes against the fake cloud,
// the receipt clean-up, the hold that keeps waiting records out of a pass,
// and the status record.

#include "sync/ruecksatz.h"

#include <gtest/gtest.h>

#include "gdt/gdt.h"
#include "sync_fixture.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace orvo::sync::testing;
using orvo::testing::CloudRequest;

// Follows return records from the cloud's pending list into the local queue and on to the outbound
// folder. A pull or a direct Queue call fills the store, and a worker tick then fetches the PDF,
// writes it with T2MDOR.gdt and posts the result. Only one GDT file may wait at a time, so
// removing it in a test plays the part of T2med picking it up and lets the next record through.
// Store, folder, log and status are shared by these steps, so the order of ticks and removals
// matters.
const std::string kBase = "/proxy/api/v1/outbound/ruecksaetze/";

// A complete record, of which each test changes only the field it is about. The umlaut is written
// as UTF-8 bytes; the hex escape ends before the l, which is no hex digit.
ordered_json Record(const std::string& id, const std::string& patientRef = "4711") {
  return {{"id", id},
          {"patient_ref", patientRef},
          {"nachname", "M\xC3\xBCller"},
          {"vorname", "Hans"},
          {"geburtsdatum", "1980-02-01"},
          {"ort", "Bremen"},
          {"gdt_empfaenger", ""},
          {"gdt_sender", ""},
          {"nachweis_text", "Befund liegt vor"},
          {"inhalt", "Beleg"}};
}

class RuecksatzTest : public OutboxFixture {
 protected:
  RuecksatzTest() {
    fs::create_directories(Out());
    // The handler receives only the item and the store, so the outbound folder has to reach it
    // through the saved configuration.
    Config cfg = env.FolderConfig();
    cfg.OutboundFolder = Out().string();
    // EXPECT, because the fatal ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(SaveConfig(cfg));
    worker.Register("ruecksatz", [this](const store::Item& item) { return handleRuecksatz(item, st); });
    worker.SetHold("ruecksatz", holdRuecksaetze);
    // Answers for any record's PDF and puts the rest of the path into the body. R1 yields
    // "%PDF-1.4 R1/pdf", so a test can tell whose document was written.
    cloud.On("GET " + kBase + "*", [](const CloudRequest& r) {
      return orvo::testing::CloudReply::Text(200, "%PDF-1.4 " + r.path.substr(kBase.size()), "application/pdf");
    });
  }
  fs::path Out() const { return env.dir / "out"; }
  void Pending(const ordered_json& list, int status = 200) {
    cloud.On("GET " + kBase + "pending", orvo::testing::CloudReply::Text(status, list.dump(), "application/json"));
  }
  // Skips the pull and stores the record directly, under the same key form the pull uses, such as
  // ruecksatz:R1.
  void Queue(const ordered_json& record) {
    ASSERT_TRUE(st.Enqueue("ruecksatz", "ruecksatz:" + record["id"].get<std::string>(), record));
  }
  std::vector<store::Item> Waiting() { return st.ReadPendingByKind("ruecksatz", 0); }
  std::string Log() const { return env.Logs("orvo-sync"); }
};

TEST_F(RuecksatzTest, RecordsAreWrittenOneAtATimeAndConfirmed) {
  Pending(ordered_json::array({Record("R1"), Record("R2")}));
  EXPECT_EQ(pullRuecksaetze(LoadConfig(), target), 2);
  ASSERT_TRUE(worker.RunTick());

  fs::path pdf = Out() / "Orvo-Beleg-R1.pdf";
  EXPECT_EQ(orvo::testing::Slurp(pdf), "%PDF-1.4 R1/pdf");
  // Built with the production encoder, so this checks which values the handler passes on,
  // including the full path of the PDF, and not the GDT format itself.
  auto expected = gdt::EncodeRuecksatz("", "", "4711", "M\xC3\xBCller", "Hans", "1980-02-01", "Bremen",
                                       "Befund liegt vor", "Beleg", pdf.string());
  ASSERT_TRUE(expected);
  EXPECT_EQ(orvo::testing::Slurp(Out() / "T2MDOR.gdt"), *expected);
  auto results = cloud.Requests("POST " + kBase + "R1/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, R"({"ergebnis":"geschrieben","meldung":""})");
  // The queue key is also sent to the cloud, so a repeated confirmation can be recognised as the
  // same one.
  EXPECT_EQ(results[0].headers.Get("Idempotency-Key"), "ruecksatz:R1");
  EXPECT_TRUE(cloud.Requests("GET " + kBase + "R2/pdf").empty()) << "R2 waits for the GDT file";
  ASSERT_EQ(Waiting().size(), 1u);
  // Being held back must not use up an attempt, or a record could run out of tries while T2med is
  // slow.
  EXPECT_EQ(Waiting()[0].attempts, 0);

  fs::remove(Out() / "T2MDOR.gdt");  // T2med took it
  ASSERT_TRUE(worker.RunTick());
  EXPECT_EQ(cloud.Requests("POST " + kBase + "R2/result").size(), 1u);
  EXPECT_TRUE(Waiting().empty());
  EXPECT_NE(Log().find("Ruecksatz nach T2med geschrieben"), std::string::npos);
}

TEST_F(RuecksatzTest, PullFailuresAndEmptyAnswers) {
  Pending(ordered_json::array(), 403);
  EXPECT_EQ(pullRuecksaetze(LoadConfig(), target), 0);
  EXPECT_EQ(Log().find("Ruecksatz"), std::string::npos) << "403 means no records, silently";

  // Three ways a pull can fail: an HTTP error, a body that is no list, and an entry whose id is a
  // number. Each queues nothing and logs its own reason.
  for (auto [status, body, error] : {std::tuple{500, "[]", "ruecksaetze/pending HTTP 500"},
                                     std::tuple{200, "{}", "ruecksaetze/pending: keine Liste"},
                                     std::tuple{200, R"([{"id": 7}])", "ruecksaetze/pending: Eintrag unlesbar"}}) {
    cloud.On("GET " + kBase + "pending", orvo::testing::CloudReply::Text(status, body, "application/json"));
    EXPECT_EQ(pullRuecksaetze(LoadConfig(), target), 0);
    EXPECT_NE(Log().find(std::string("Abholung fehlgeschlagen\",\"meta\":{\"error\":\"") + error), std::string::npos)
        << error << "\n" << Log();
  }
  // Without an outbound folder the records could not be written, so none are fetched or queued.
  Config noFolder = LoadConfig();
  noFolder.OutboundFolder.clear();
  EXPECT_EQ(pullRuecksaetze(noFolder, target), 0);
  EXPECT_NE(Log().find("kein Outbound-Ordner konfiguriert, nichts abgeholt"), std::string::npos);
  EXPECT_TRUE(Waiting().empty());
}

TEST_F(RuecksatzTest, OrderGoneInTheCloudIsDroppedWithoutFiles) {
  // A 404 for the PDF means the order no longer exists. Trying again cannot help, so the item
  // leaves the queue and neither file is written.
  cloud.On("GET " + kBase + "R1/pdf", orvo::testing::CloudReply::Json(404, json::object()));
  Queue(Record("R1"));
  ASSERT_TRUE(worker.RunTick());
  EXPECT_TRUE(Waiting().empty());
  EXPECT_TRUE(fs::is_empty(Out()));
  EXPECT_NE(Log().find("Ruecksatz verworfen, Auftrag in ORVO nicht mehr vorhanden"), std::string::npos);
}

TEST_F(RuecksatzTest, FailedConfirmationIsRepeatedWithoutWritingAgain) {
  // Fails only the first confirmation. Both files are already written by then, so the item stays
  // queued with its error although the record is in the folder.
  cloud.Queue("POST " + kBase + "R1/result", orvo::testing::CloudReply::Json(500, json::object()));
  Queue(Record("R1"));
  ASSERT_TRUE(worker.RunTick());
  ASSERT_EQ(Waiting().size(), 1u);
  EXPECT_EQ(Waiting()[0].lastError, "ruecksatz result HTTP 500");
  EXPECT_EQ(PublicRuecksatzStatus().LetzterFehler, "ruecksatz result HTTP 500");
  // Read before the file is removed, so the last check can show that the first tick did write it.
  std::string gdtBefore = orvo::testing::Slurp(Out() / "T2MDOR.gdt");

  fs::remove(Out() / "T2MDOR.gdt");  // even taken by T2med meanwhile, nothing is written twice
  // Moves the clock on so that the failed item is due again.
  clock.Advance(std::chrono::seconds(31));
  ASSERT_TRUE(worker.RunTick());
  EXPECT_TRUE(Waiting().empty());
  // One PDF request but two confirmations over both ticks: the repeat resumes after the writing
  // step instead of starting over.
  EXPECT_EQ(cloud.Requests("GET " + kBase + "R1/pdf").size(), 1u);
  EXPECT_EQ(cloud.Requests("POST " + kBase + "R1/result").size(), 2u);
  EXPECT_FALSE(fs::exists(Out() / "T2MDOR.gdt"));
  auto status = PublicRuecksatzStatus();
  EXPECT_EQ(status.LetzterFehler, "");
  EXPECT_FALSE(status.LetzterErfolg.empty());
  EXPECT_FALSE(gdtBefore.empty());
}

TEST_F(RuecksatzTest, RecordWithoutPatientNumberIsReportedOnItsLastAttempt) {
  std::vector<TerminalErrorReport> reports;
  // The reporter refers to a local vector, so it has to be cleared before the test returns.
  SetTerminalErrorReporter([&](const TerminalErrorReport& r) { reports.push_back(r); });
  // Built by hand and passed straight to the handler, which lets the test choose the attempt count
  // without running the earlier tries.
  store::Item item{.id = "i1", .kind = "ruecksatz", .idempotencyKey = "ruecksatz:R9",
                   .payload = Record("R9", ""), .status = "pending", .attempts = 6};
  auto r = handleRuecksatz(item, st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ruecksatz: FK 3000 (Patientennummer) fehlt");
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(cloud.Requests("POST " + kBase + "R9/result").empty());

  // At 6 attempts the failure was only returned to the caller. At 7 it is the last try, so the
  // cloud gets the result "fehler" and the terminal error is reported once.
  item.attempts = 7;
  ASSERT_FALSE(handleRuecksatz(item, st));
  auto results = cloud.Requests("POST " + kBase + "R9/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, R"({"ergebnis":"fehler","meldung":"ruecksatz: FK 3000 (Patientennummer) fehlt"})");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].source, "outbound");
  EXPECT_EQ(reports[0].statusText, "Ruecksatz nach T2med fehlgeschlagen");
  EXPECT_EQ(reports[0].operation, "ruecksatz");
  EXPECT_FALSE(reports[0].code);
  // The PDF is written before the GDT record is encoded, so a missing patient number leaves the
  // PDF but no GDT file.
  EXPECT_FALSE(fs::exists(Out() / "T2MDOR.gdt"));
  EXPECT_TRUE(fs::exists(Out() / "Orvo-Beleg-R9.pdf")) << "the PDF stays";
  SetTerminalErrorReporter(nullptr);
}

TEST_F(RuecksatzTest, GermanBirthDateIsLeftOut) {
  ordered_json rec = Record("R1");
  // Only the form 1980-02-01 is taken over. A date in another form drops field 3103, and the
  // record is written all the same.
  rec["geburtsdatum"] = "01.02.1980";
  Queue(rec);
  ASSERT_TRUE(worker.RunTick());
  std::string written = orvo::testing::Slurp(Out() / "T2MDOR.gdt");
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.find("3103"), std::string::npos);
  // The record leaves gdt_empfaenger and gdt_sender empty, so these two values are the defaults.
  EXPECT_NE(written.find("8315ORVO"), std::string::npos);
  EXPECT_NE(written.find("8316T2MD"), std::string::npos);
}

// The id becomes part of a file name, so one with path parts is refused, as is a number where text
// is expected. Both end as dead in the first tick, before any request or file, because a retry
// would meet the same payload.
TEST_F(RuecksatzTest, UnusablePayloadsAreGivenUpUntouched) {
  ordered_json backslash = Record("..\\R1");
  ordered_json numeric = Record("R2");
  numeric["ort"] = 5;
  Queue(backslash);
  Queue(numeric);
  ASSERT_TRUE(worker.RunTick());
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(st.Stats().dead, 2);
  EXPECT_TRUE(fs::is_empty(Out()));
  EXPECT_TRUE(cloud.Requests().empty());
}

// The clean-up runs when a record is written and goes by age and exact name. At 25 hours a receipt
// is removed, at 2 hours it stays, and the lower-case name is left alone despite its age.
TEST_F(RuecksatzTest, OldReceiptsGoWhenTheNextRecordIsWritten) {
  auto old = env.dir.Write("out/Orvo-Beleg-alt.pdf", "alt");
  auto recent = env.dir.Write("out/Orvo-Beleg-neu.pdf", "neu");
  auto other = env.dir.Write("out/orvo-beleg-klein.pdf", "other case");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(old, now - std::chrono::hours(25));
  fs::last_write_time(other, now - std::chrono::hours(25));
  fs::last_write_time(recent, now - std::chrono::hours(2));
  Queue(Record("R1"));
  ASSERT_TRUE(worker.RunTick());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(Out() / "Orvo-Beleg-R1.pdf"));
}

TEST_F(RuecksatzTest, WaitingRecordsLeaveThePassToOtherItems) {
  // A GDT file that has not been picked up keeps all return records waiting.
  env.dir.Write("out/T2MDOR.gdt", "not taken yet");
  // Queued ahead of the patient call. If waiting records took up places in the pass, the later
  // item might not get its turn.
  for (int i = 0; i < 11; ++i) Queue(Record("R" + std::to_string(i)));
  int calls = 0;
  worker.Register("patient_call", [&](const store::Item& item) -> Result<> {
    ++calls;
    st.MarkDelivered(item.id, item.idempotencyKey, item.kind);
    return {};
  });
  ASSERT_TRUE(st.Enqueue("patient_call", "call:1", ordered_json::object()));
  ASSERT_TRUE(worker.RunTick());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Waiting().size(), 11u);
  EXPECT_TRUE(cloud.Requests().empty());

  // Once the folder is free, the first record writes a new T2MDOR.gdt, which holds back the rest
  // within the same tick: 11 become 10.
  fs::remove(Out() / "T2MDOR.gdt");
  ASSERT_TRUE(worker.RunTick());
  EXPECT_EQ(Waiting().size(), 10u) << "one record written, the others wait again";
}

// Of three queued items one counts: the abandoned record is no longer pending, and the patient
// call is of another kind.
TEST(RuecksatzStatus, OpenCountsOnlyPendingRecords) {
  SyncEnv env;
  store::Store& st = store::Default();
  auto live = st.Enqueue("ruecksatz", "ruecksatz:A", Record("A"));
  auto gone = st.Enqueue("ruecksatz", "ruecksatz:B", Record("B"));
  ASSERT_TRUE(live && gone);
  ASSERT_TRUE(st.Enqueue("patient_call", "call:1", ordered_json::object()));
  st.Abandon(*gone, "test");
  RuecksatzStatus s = PublicRuecksatzStatus();
  EXPECT_EQ(s.Offen, 1);
  // Empty texts are left out of the JSON, so letzterFehler appears only once it is set.
  EXPECT_EQ(RuecksatzStatusJSON(s).dump(), R"({"offen":1})");
  s.LetzterFehler = "x";
  EXPECT_EQ(RuecksatzStatusJSON(s).dump(), R"({"offen":1,"letzterFehler":"x"})");
}

}  // namespace
}  // namespace orvo::sync
