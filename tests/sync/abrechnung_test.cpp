// The billing pipeline: scrubber choice, archive, upload outcomes, the raw
// file's fate and the status record.

#include "sync/abrechnung.h"

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "outbox/outbox.h"
#include "scrub/kvdt.h"
#include "scrub/tagesliste.h"
#include "sync/watcher.h"
#include "sync_fixture.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace orvo::sync::testing;
using orvo::testing::Slurp;

// A small plausible KVDT file with a patient number, a name, a birth date
// and a diagnosis (which the scrub keeps, so it tells copies apart).
std::string Kvdt(std::string_view diagnose = "J45") {
  // Each line's length counts its own three digits and the CR LF: "8000" with "0101" becomes
  // 01380000101, 4 + 9 = 13 bytes. The name holds the single byte FC, so it counts as six bytes,
  // not seven as in UTF-8.
  std::string s = XdtLine("8000", "0101") + XdtLine("9206", "3");
  for (int i = 0; i < 8; ++i) s += XdtLine("6001", "I10");
  return s + XdtLine("3000", "123456") + XdtLine("3101", "M\xFCller") + XdtLine("3103", "01021980") +
         XdtLine("6001", diagnose) + XdtLine("8000", "0102");
}

// One header line and one data row, which is why the tests expect Zeilen to be 1.
const std::string kTagesliste =
    "Patientennummer;Datum;Fachinformationstyp;Name;Geburtsdatum\r\n"
    "12345;01.03.2025;Diagnose;Muster;15.06.1980\r\n";

// The expected bytes come from the scrubber itself, so the pipeline tests check that its output is
// passed on unchanged, not what the scrub does.
std::string ScrubbedKvdt(std::string_view raw) {
  return scrub::Scrub(raw).value().output;
}

// A day list needs both the .csv extension, in either case, and the right header line. Everything
// else goes to the KVDT scrubber, which refuses a day list named liste.txt.
TEST(AbrechnungScrub, ChoosesTheScrubberByExtensionAndHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view endpoint;  // empty: the scrub fails
  } cases[] = {
      {"ABRECHNUNG.CSV", kTagesliste, kEndpointTagesliste},
      {"liste.csv", kTagesliste, kEndpointTagesliste},
      {"abrechnung.csv", Kvdt(), kEndpointKvdt},   // a .csv without the columns is KVDT
      {"Z01.con", Kvdt(), kEndpointKvdt},
      {"Z01", Kvdt(), kEndpointKvdt},
      {"csv", Kvdt(), kEndpointKvdt},              // no extension at all
      {"liste.txt", kTagesliste, ""},              // a day list under another name is KVDT
  };
  for (const auto& c : cases) {
    auto r = scrubBillingFile(c.name, c.bytes);
    if (c.endpoint.empty()) {
      EXPECT_FALSE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->endpoint, c.endpoint) << c.name;
  }

  auto day = scrubBillingFile("t.csv", kTagesliste).value();
  auto dayReport = scrub::ScrubTagesliste(kTagesliste).value().report;
  EXPECT_EQ(day.reportText, dayReport.Text("t.csv"));
  // Entfernt is not named here, so it must keep its default for a day list. Emptied cells are
  // counted as Geschwaerzt.
  EXPECT_EQ(day.counters, (AbrechnungStatus{.Zeilen = 1,
                                            .Pseudonymisiert = 1,
                                            .GeburtsjahrReduziert = 1,
                                            .Geschwaerzt = dayReport.GeleerteZellen()}));
  auto kv = scrubBillingFile("Z01.con", Kvdt()).value();
  auto kvReport = scrub::Scrub(Kvdt()).value().report;
  // For KVDT the removed lines are counted as well. The two fixed ones match the single patient
  // number and the single birth date in the sample.
  EXPECT_EQ(kv.counters, (AbrechnungStatus{.Zeilen = kvReport.Zeilen,
                                           .Entfernt = kvReport.Entfernt,
                                           .Pseudonymisiert = 1,
                                           .GeburtsjahrReduziert = 1,
                                           .Geschwaerzt = kvReport.Geschwaerzt}));
  EXPECT_EQ(kv.summary, kvReport.Kurzfassung());
}

TEST(AbrechnungStatusRecord, JSONFormAndUploadMarks) {
  // The status is one record for the whole process, so the test clears it at the start and again
  // at the end. An empty record still writes ok and hochgeladen; the other fields are left out.
  setAbrechnungStatus({});
  EXPECT_EQ(DumpJSON(AbrechnungStatusJSON(PublicAbrechnungStatus())),
            R"({"ok":false,"hochgeladen":false})");
  AbrechnungStatus full{.LastFile = "Z01.con",
                        .LastAt = "2026-12-15T10:00:00.000Z",
                        .OK = true,
                        .Message = "Bereinigt, Upload laeuft",
                        .Zeilen = 10,
                        .Entfernt = 2,
                        .Pseudonymisiert = 3,
                        .GeburtsjahrReduziert = 4,
                        .Geschwaerzt = 5,
                        .AusAnsicht = true};
  setAbrechnungStatus(full);
  EXPECT_EQ(DumpJSON(AbrechnungStatusJSON(PublicAbrechnungStatus())),
            R"({"lastFile":"Z01.con","lastAt":"2026-12-15T10:00:00.000Z","ok":true,)"
            R"("message":"Bereinigt, Upload laeuft","zeilen":10,"entfernt":2,)"
            R"("pseudonymisiert":3,"geburtsjahrReduziert":4,"geschwaerzt":5,)"
            R"("ausAnsicht":true,"hochgeladen":false})");

  // A mark counts only when its file name equals LastFile. For a matching name it replaces OK and
  // Message and keeps the counters of the scrub.
  markAbrechnungUploaded("other.con", true, "x");
  EXPECT_EQ(PublicAbrechnungStatus(), full);
  markAbrechnungUploaded("Z01.con", false, "abgelehnt");
  EXPECT_FALSE(PublicAbrechnungStatus().OK);
  EXPECT_EQ(PublicAbrechnungStatus().Message, "abgelehnt");
  EXPECT_EQ(PublicAbrechnungStatus().Zeilen, 10);
  setAbrechnungStatus({});
}

// A watcher over a billing folder, a store with the upload handler and a
// local cloud.
class AbrechnungTest : public OutboxFixture {
 protected:
  // The handler is registered as the worker's own for this kind, so RunTick drives a real upload
  // to the local cloud. Clearing the status keeps a test from seeing the record of the one before.
  AbrechnungTest() {
    worker.Register(std::string(kKindAbrechnungUpload),
                    [this](const store::Item& i) { return handleAbrechnungUpload(i, st); });
    setAbrechnungStatus({});
  }
  ~AbrechnungTest() override { setAbrechnungStatus({}); }

  // Each call builds a watcher with no memory of earlier scans, while the store and the folders
  // stay. That is how the tests play a restart.
  std::unique_ptr<Watcher> Make() {
    Config cfg = env.FolderConfig();
    cfg.AbrechnungFolder = (env.dir / "abrechnung").string();
    return std::make_unique<Watcher>(cfg, target);
  }
  fs::path Inbox(std::string_view name) const { return env.dir / "abrechnung/inbox" / name; }
  fs::path Archiv(std::string_view name) const { return env.dir / "abrechnung/archiv" / name; }
  std::vector<store::Item> Items() { return st.ReadPendingByKind(kKindAbrechnungUpload, 0); }
  // Runs the handler on the pending item of fileName and settles it as the worker would.
  void Handle(std::string_view fileName) {
    // Only the named item runs, unlike in RunTick, so others may stay pending untouched. A
    // successful return changes nothing here: the handler itself must have taken the item out of
    // the pending list.
    for (const auto& item : Items()) {
      if (item.payload["filename"] != fileName) continue;
      if (auto r = handleAbrechnungUpload(item, st); !r) st.MarkRetry(item.id, r.error().message);
      return;
    }
    ADD_FAILURE() << "no item for " << fileName;
  }
  // Reads the store's file rather than its memory, so the dead letter must have reached the disk.
  // It takes the first entry and throws when there is none.
  json DeadItem() { return json::parse(Slurp(st.Path()))["deadLetter"].at(0); }
};

// Follows one file through both stages. The scan writes the scrubbed copy, the report and a
// pending item, and the worker tick uploads the copy and only then removes the raw file.
TEST_F(AbrechnungTest, KvdtFileIsArchivedUploadedAndThenDeleted) {
  const std::string raw = Kvdt();
  const std::string scrubbed = ScrubbedKvdt(raw);
  // Checked first, because the later comparisons with scrubbed would prove little if the name were
  // still in it.
  ASSERT_EQ(scrubbed.find("M\xFCller"), std::string::npos);
  env.dir.Write("abrechnung/inbox/Z01.con", raw);
  auto w = Make();
  w->Scan(true);

  EXPECT_EQ(Slurp(Archiv("Z01.con")), scrubbed);
  EXPECT_EQ(Slurp(Archiv("Z01.con.report.txt")), scrub::Scrub(raw).value().report.Text("Z01.con"));
  // The copy must be readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(Archiv("Z01.con")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  AbrechnungStatus s = PublicAbrechnungStatus();
  EXPECT_EQ(s.LastFile, "Z01.con");
  EXPECT_FALSE(s.LastAt.empty());
  // OK already holds after the scrub; Hochgeladen turns true only with the upload.
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.Message, "Bereinigt, Upload laeuft");
  EXPECT_EQ(s.Pseudonymisiert, 1);
  EXPECT_FALSE(s.Hochgeladen);

  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  // Comparing the dumped text also fixes the order of the fields, not just their values.
  EXPECT_EQ(DumpJSON(items[0].payload),
            DumpJSON(ordered_json{{"scrubbedPath", Archiv("Z01.con").string()},
                                  {"rawPath", Inbox("Z01.con").string()},
                                  {"filename", "Z01.con"},
                                  {"endpoint", "/abrechnung/sync/kvdt"}}));
  // The key is made from the file name and the hash of the scrubbed copy, not of the raw file. The
  // same value later goes out as the Idempotency-Key header and marks the item as processed.
  std::string key = contentHashKey("abrechnung_upload", {"Z01.con", *hashFileContent(Archiv("Z01.con"))});
  EXPECT_EQ(items[0].idempotencyKey, key);
  EXPECT_TRUE(fs::exists(Inbox("Z01.con")));

  worker.RunTick();
  auto reqs = cloud.Requests("POST /proxy/api/v1/abrechnung/sync/kvdt");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("name=\"file\"; filename=\"Z01.con\""), std::string::npos);
  // The blank line before and the boundary after enclose the file part, so the body must hold the
  // scrubbed bytes with nothing added or lost.
  EXPECT_NE(reqs[0].body.find("\r\n\r\n" + scrubbed + "\r\n--"), std::string::npos);
  EXPECT_EQ(reqs[0].headers.Get("Idempotency-Key"), key);
  EXPECT_FALSE(fs::exists(Inbox("Z01.con")));
  EXPECT_TRUE(fs::exists(Archiv("Z01.con")));
  EXPECT_TRUE(st.IsProcessed(key));
  s = PublicAbrechnungStatus();
  EXPECT_TRUE(s.OK);
  EXPECT_TRUE(s.Hochgeladen);
  EXPECT_EQ(s.Message, "Hochgeladen, Rohdatei geloescht");
}

// Only 200 and 201 count as accepted and delete the raw file. A 202 is treated like a 500: the
// item stays pending and the scan's message stands. A 409 moves the item to the dead letters.
TEST_F(AbrechnungTest, UploadOutcomes) {
  struct Case {
    int status;
    bool rawStays;
    int pending, dead;
    const char* message;
  } cases[] = {
      {200, false, 0, 0, "Hochgeladen, Rohdatei geloescht"},
      {201, false, 0, 0, "Hochgeladen, Rohdatei geloescht"},
      {202, true, 1, 0, "Bereinigt, Upload laeuft"},
      {500, true, 1, 0, "Bereinigt, Upload laeuft"},
      {409, true, 0, 1, "Upload abgelehnt (HTTP 409) \xE2\x80\x94 Rohdatei bleibt liegen"},
  };
  auto w = Make();
  for (const auto& c : cases) {
    // The status in the name gives each case an item of its own: the contents are equal, but the
    // name is part of the key.
    std::string name = fmt::format("Z{}.con", c.status);
    env.dir.Write(fs::path("abrechnung/inbox") / name, Kvdt());
    w->Scan(true);
    cloud.On("POST /proxy/api/v1/abrechnung/sync/kvdt", CloudReply::Json(c.status, json::object()));
    // Counts the items left by earlier cases, without the one just added. At 500 two are pending,
    // the 202 item among them, so this is 1 and the case expects 1 + 1 = 2.
    int pendingBefore = static_cast<int>(Items().size()) - 1;
    Handle(name);
    EXPECT_EQ(fs::exists(Inbox(name)), c.rawStays) << c.status;
    EXPECT_EQ(st.Stats().pending, pendingBefore + c.pending) << c.status;
    // dead is the total over the whole loop, not a difference, so the 409 case has to come last.
    EXPECT_EQ(st.Stats().dead, c.dead) << c.status;
    EXPECT_EQ(PublicAbrechnungStatus().Message, c.message) << c.status;
    EXPECT_TRUE(fs::exists(Archiv(name))) << c.status;
    EXPECT_TRUE(fs::exists(Archiv(name + ".report.txt"))) << c.status;
  }
  EXPECT_EQ(DeadItem()["lastError"], "/abrechnung/sync/kvdt HTTP 409");
  EXPECT_FALSE(PublicAbrechnungStatus().OK);
}

// The day list takes the same path as a KVDT file, including the deletion of the raw file, but
// goes to the other endpoint.
TEST_F(AbrechnungTest, DayListGoesToItsEndpointScrubbed) {
  env.dir.Write("abrechnung/inbox/ABRECHNUNG.CSV", kTagesliste);
  auto w = Make();
  w->Scan(true);
  worker.RunTick();
  auto reqs = cloud.Requests("POST /proxy/api/v1/abrechnung/sync/tagesliste");
  ASSERT_EQ(reqs.size(), 1u);
  std::string scrubbed = scrub::ScrubTagesliste(kTagesliste).value().output;
  EXPECT_NE(reqs[0].body.find("\r\n\r\n" + scrubbed + "\r\n--"), std::string::npos);
  EXPECT_EQ(reqs[0].body.find("Muster"), std::string::npos);
  EXPECT_FALSE(fs::exists(Inbox("ABRECHNUNG.CSV")));
}

TEST_F(AbrechnungTest, SameNameIsFiledUnderNumberedNamesAndRestartsMeetTheKey) {
  env.dir.Write("abrechnung/inbox/Z01.con", Kvdt());
  // This watcher is gone after the scan; its item stays in the store with the key.
  Make()->Scan(true);
  // After a restart the raw file is scrubbed again: a second copy, one item.
  auto w = Make();
  w->Scan(true);
  // The existing archive copy is never overwritten. The second scrub gives the same bytes and
  // still counts under the name Z01.con, so its key is already known and no second item appears.
  EXPECT_EQ(Slurp(Archiv("Z01_1.con")), ScrubbedKvdt(Kvdt()));
  EXPECT_TRUE(fs::exists(Archiv("Z01_1.con.report.txt")));
  EXPECT_EQ(Items().size(), 1u);

  // A changed file under the same name is a new upload.
  env.dir.Write("abrechnung/inbox/Z01.con", Kvdt("E11"));
  // The diagnosis survives the scrub, so E11 instead of J45 changes the hash and with it the key.
  w->Scan(false);
  w->Scan(false);
  EXPECT_EQ(Slurp(Archiv("Z01_2.con")), ScrubbedKvdt(Kvdt("E11")));
  EXPECT_EQ(Items().size(), 2u);
}

TEST_F(AbrechnungTest, ImplausibleFileStaysAndTheStatusSaysWhy) {
  env.dir.Write("abrechnung/inbox/X.con", "kein KVDT\r\nzweite Zeile\r\n");
  auto w = Make();
  w->Scan(true);
  AbrechnungStatus s = PublicAbrechnungStatus();
  EXPECT_EQ(s.LastFile, "X.con");
  EXPECT_FALSE(s.OK);
  EXPECT_EQ(s.Message, "Scrub abgebrochen: Eingabedatei ist keine plausible KVDT-Datei:");
  EXPECT_EQ(s.Zeilen, 0);
  EXPECT_TRUE(fs::exists(Inbox("X.con")));
  // is_empty throws for a missing folder, so this also shows that the archive folder was created.
  EXPECT_TRUE(fs::is_empty(env.dir / "abrechnung/archiv"));
  EXPECT_TRUE(Items().empty());
  // Recorded: not scrubbed again while unchanged.
  setAbrechnungStatus({.LastFile = "other"});
  // The name "other" is a marker: a further scrub of X.con would overwrite it.
  w->Scan(false);
  w->Scan(false);
  EXPECT_EQ(PublicAbrechnungStatus().LastFile, "other");
}

// A plain file in the folder's place blocks the archive even for root, whom permission bits would
// not stop. Without a filed copy nothing may be queued, and the raw file must stay.
TEST_F(AbrechnungTest, UnwritableArchiveLeavesTheRawFile) {
  env.dir.Write("abrechnung/archiv", "a file where the folder should be");
  env.dir.Write("abrechnung/inbox/Z01.con", Kvdt());
  Make()->Scan(true);
  EXPECT_EQ(PublicAbrechnungStatus().Message, "Bereinigte Datei konnte nicht abgelegt werden");
  EXPECT_FALSE(PublicAbrechnungStatus().OK);
  EXPECT_TRUE(fs::exists(Inbox("Z01.con")));
  EXPECT_TRUE(Items().empty());
}

TEST_F(AbrechnungTest, UnwritableStoreFilesNoCopyAndTheRawFileIsTakenUpLater) {
  env.dir.Write("abrechnung/inbox/Z01.con", Kvdt());
  BlockStore();
  auto w = Make();
  // One start scan and two later ones all fail to queue the upload. Each must take back what it
  // filed, or the archive would gain a copy with every attempt.
  for (bool start : {true, false, false}) {
    w->Scan(start);
    EXPECT_TRUE(fs::is_empty(env.dir / "abrechnung/archiv")) << "no copy per attempt";
    EXPECT_TRUE(fs::exists(Inbox("Z01.con")));
    EXPECT_EQ(PublicAbrechnungStatus().Message,
              "Upload konnte nicht vorgemerkt werden, neuer Versuch folgt");
    EXPECT_FALSE(PublicAbrechnungStatus().OK);
  }

  UnblockStore();
  // The raw file has not changed since the failed attempts, yet it has to be tried again, so a
  // failure to queue must not be recorded as done.
  w->Scan(false);
  ASSERT_EQ(Items().size(), 1u);
  // The name without a number shows that the failed attempts left no copy behind.
  EXPECT_EQ(Items()[0].payload["scrubbedPath"], Archiv("Z01.con").string());
  EXPECT_TRUE(fs::exists(Archiv("Z01.con.report.txt")));
  EXPECT_EQ(PublicAbrechnungStatus().Message, "Bereinigt, Upload laeuft");
  worker.RunTick();
  EXPECT_FALSE(fs::exists(Inbox("Z01.con")));
  EXPECT_TRUE(PublicAbrechnungStatus().Hochgeladen);
}

// With the copy gone there is nothing to send. The item must leave the store without becoming a
// dead letter, and the raw file stays because no upload was accepted.
TEST_F(AbrechnungTest, CopyDeletedByHandIsSettledWithoutARequest) {
  env.dir.Write("abrechnung/inbox/Z01.con", Kvdt());
  Make()->Scan(true);
  fs::remove(Archiv("Z01.con"));
  worker.RunTick();
  EXPECT_TRUE(cloud.Requests().empty());
  EXPECT_EQ(st.Stats().pending, 0);
  EXPECT_EQ(st.Stats().dead, 0);
  EXPECT_TRUE(fs::exists(Inbox("Z01.con")));
}

TEST_F(AbrechnungTest, OlderUploadsLeaveTheNewerFilesStatus) {
  for (int status : {200, 409}) {
    // The status in the names keeps the second round apart from files the first one left in the
    // inbox.
    std::string a = fmt::format("A{}.con", status), b = fmt::format("B{}.con", status);
    auto w = Make();
    env.dir.Write(fs::path("abrechnung/inbox") / a, Kvdt());
    w->Scan(true);
    env.dir.Write(fs::path("abrechnung/inbox") / b, Kvdt("K21"));
    w->Scan(false);
    w->Scan(false);
    AbrechnungStatus newer = PublicAbrechnungStatus();
    ASSERT_EQ(newer.LastFile, b);
    cloud.On("POST /proxy/api/v1/abrechnung/sync/kvdt", CloudReply::Json(status, json::object()));
    // Only the older file is settled, once accepted and once rejected. The record belongs to b by
    // then, so neither result may show up in it.
    Handle(a);
    EXPECT_EQ(PublicAbrechnungStatus(), newer) << status;
  }
}

// The upload belongs to the scrubbed copy, and the raw file may go only while it is still the one
// that copy was made from. N18 is as long as J45, so the file size alone would not show the
// change.
TEST_F(AbrechnungTest, RawFileChangedSinceTheScrubIsNotDeleted) {
  env.dir.Write("abrechnung/inbox/Z01.con", Kvdt());
  Make()->Scan(true);
  // A new export under the same name, not yet scrubbed, when the older copy is accepted.
  env.dir.Write("abrechnung/inbox/Z01.con", Kvdt("N18"));
  AbrechnungStatus before = PublicAbrechnungStatus();
  worker.RunTick();
  // The older copy is still sent and its item settled; only the deletion and the status mark are
  // left out.
  EXPECT_EQ(cloud.Requests().size(), 1u);
  EXPECT_EQ(Slurp(Inbox("Z01.con")), Kvdt("N18"));
  EXPECT_EQ(st.Stats().pending, 0);
  EXPECT_EQ(PublicAbrechnungStatus(), before);
}

}  // namespace
}  // namespace orvo::sync
