// Keys, file helpers and the three delivery handlers against a local cloud.

#include "sync/delivery.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fake_clock.h"
#include "outbox/outbox.h"
#include "sync/watcher.h"
#include "sync_fixture.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace orvo::sync::testing;

TEST(DeliveryKeys, ContentHashKeySeparatesTextsWithZeroBytes) {
  // The key is the digest of "kind\0a\0b"; the file hash of those bytes is the same digest.
  std::string key = contentHashKey("kind", {"a", "b"});
  TempDir tmp;
  // The length is passed because the literal holds zero bytes; without it the string would end
  // after "kind". The eight bytes are four for "kind", two zeros, and one each for a and b.
  auto file = tmp.Write("k", std::string("kind\0a\0b", 8));
  EXPECT_EQ(key, "kind:" + hashFileContent(file).value());
  // Without separators both lists would hash the same bytes "kindab". With them the inputs are
  // "kind\0ab\0" and "kind\0a\0b".
  EXPECT_NE(contentHashKey("kind", {"ab", ""}), contentHashKey("kind", {"a", "b"}));
  EXPECT_EQ(hashFileContent(tmp / "missing").has_value(), false);
}

// PORT counts while ORVO_PROXY_URL is unset, and the default then brings its own /proxy path. A
// set URL replaces host and path together; its trailing slashes are cut before /api/v1 is added,
// so "/p//" becomes "/p/api/v1".
TEST(DeliveryKeys, ProxyBaseURL) {
  orvo::testing::EnvGuard env;
  env.Unset("ORVO_PROXY_URL");
  env.Set("PORT", "3456");
  EXPECT_EQ(proxyBaseURL(), "http://127.0.0.1:3456/proxy/api/v1");
  env.Set("ORVO_PROXY_URL", "http://10.0.0.5:9/p//");
  EXPECT_EQ(proxyBaseURL(), "http://10.0.0.5:9/p/api/v1");
}

// The counter starts at 1 and goes before the extension, or at the end of a name that has none.
// MoveToErrorFolder follows the same naming, so the older fehler/a.gdt is kept and the new file
// becomes a_1.gdt.
TEST(DeliveryFiles, UniqueTargetPathAndErrorFolder) {
  TempDir tmp;
  EXPECT_EQ(GetUniqueTargetPath(tmp.path(), "report.pdf"), tmp / "report.pdf");
  tmp.Write("report.pdf", "x");
  EXPECT_EQ(GetUniqueTargetPath(tmp.path(), "report.pdf"), tmp / "report_1.pdf");
  fs::create_directory(tmp / "report_1.pdf");  // a folder of that name counts too
  EXPECT_EQ(GetUniqueTargetPath(tmp.path(), "report.pdf"), tmp / "report_2.pdf");
  tmp.Write("Wartezimmer", "x");
  EXPECT_EQ(GetUniqueTargetPath(tmp.path(), "Wartezimmer"), tmp / "Wartezimmer_1");

  auto a = tmp.Write("in/a.gdt", "1");
  tmp.Write("in/fehler/a.gdt", "old");
  MoveToErrorFolder(a, "parse failed");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(orvo::testing::Slurp(tmp / "in/fehler/a_1.gdt"), "1");

  // The error folder cannot be created: the file stays.
  auto b = tmp.Write("blocked/b.gdt", "2");
  // A plain file occupies the name of the error folder, so creating that folder fails.
  tmp.Write("blocked/fehler", "a file, not a folder");
  MoveToErrorFolder(b, "x");
  EXPECT_TRUE(fs::exists(b));
}

// A store, a worker on it with the sync handlers, and a local cloud.
class DeliveryTest : public OutboxFixture {
 protected:
  // The names registered here must equal the kinds that the Enqueue functions give their items,
  // since the worker picks a handler by kind. The handlers get the fixture's store to book their
  // results in.
  DeliveryTest() {
    worker.Register("patient_call",
                    [this](const store::Item& i) { return handlePatientCall(i, st); });
    worker.Register("document_upload",
                    [this](const store::Item& i) { return handleDocumentUpload(i, st); });
    worker.Register("outbound_order",
                    [this](const store::Item& i) { return handleOutboundOrder(i, st); });
  }

  // The first outbox item as stored in the file.
  json storedItem() {
    // Read from the disk and not from the store object, so the tests see what a restart would
    // find. An empty outbox gives a null value.
    json file = json::parse(orvo::testing::Slurp(st.Path()));
    return file["outbox"].empty() ? json() : file["outbox"][0];
  }
};

TEST_F(DeliveryTest, PatientCallDeliveredDeletesTheFile) {
  auto file = env.dir.Write("gdt/Zimmer2.gdt", "x");
  ASSERT_TRUE(EnqueuePatientCall("J\xC3\xBCrgen", "M\xC3\xBCller", "1980-02-01", "Zimmer2",
                                 file.string(), target));
  // The same call again while queued is one item.
  ASSERT_TRUE(EnqueuePatientCall("J\xC3\xBCrgen", "M\xC3\xBCller", "1980-02-01", "Zimmer2",
                                 "/elsewhere", target));
  // The path is no part of the key, so the call with "/elsewhere" is the same item. It still
  // returns true, and the item keeps the first path: that file is the one deleted below.
  EXPECT_EQ(st.Stats().pending, 1);
  worker.RunTick();

  auto reqs = cloud.Requests("POST /proxy/api/v1/patient/call");
  ASSERT_EQ(reqs.size(), 1u);
  // The whole text is compared, which fixes the field order and the umlauts as raw UTF-8. The
  // literals are split after "1980-" merely for width.
  EXPECT_EQ(reqs[0].body,
            "{\"firstName\":\"J\xC3\xBCrgen\",\"lastName\":\"M\xC3\xBCller\",\"birthDate\":\"1980-"
            "02-01\","
            "\"room\":\"Zimmer2\",\"shadowCall\":true}");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(st.Stats().pending, 0);
  // Delivery also records the key as processed, which is built from first name, last name, birth
  // date and room. The check rebuilds it from these four values, in the same order.
  EXPECT_TRUE(st.IsProcessed(
      contentHashKey("patient_call", {"J\xC3\xBCrgen", "M\xC3\xBCller", "1980-02-01", "Zimmer2"})));
}

// Every attempt of an item sends the item's key, so the cloud can drop the
// repeat of a call whose answer got lost; the body stays as it was.
TEST_F(DeliveryTest, EveryAttemptCarriesTheItemsIdempotencyKey) {
  struct Case {
    std::string route;
    std::string kind;
  } cases[] = {{"POST /proxy/api/v1/patient/call", "patient_call"},
               {"POST /proxy/api/v1/document/classify", "document_upload"},
               {"POST /proxy/api/v1/patient/outbound", "outbound_order"}};
  // One queued 503 answers one request, so the second attempt on the same route gets the cloud's
  // normal answer.
  for (const auto& c : cases) cloud.Queue(c.route, CloudReply::Json(503, json::object()));
  auto call = env.dir.Write("gdt/a.gdt", "x");
  auto pdf = env.dir.Write("watch/a.pdf", "%PDF-1.4");
  auto order = env.dir.Write("outbound/o.gdt", OutboundOrder());
  ASSERT_TRUE(EnqueuePatientCall("A", "B", "", "a", call.string(), target));
  ASSERT_TRUE(EnqueueDocumentUpload(pdf.string(), (env.dir / "processed").string(), target));
  // The parse result is dereferenced unchecked; this relies on OutboundOrder() giving a text that
  // parses.
  ASSERT_TRUE(EnqueueOutboundOrder(order.string(), (env.dir / "done").string(),
                                   *gdt::ParseOutboundFile(order.string()), target));
  std::map<std::string, std::string> keys;
  // The keys are collected before the first tick because delivered items are no longer pending.
  // The size check then makes sure that the lookups by kind below find a real key and do not
  // insert an empty one.
  for (const auto& c : cases)
    for (const auto& item : st.ReadPendingByKind(c.kind, 0)) keys[item.kind] = item.idempotencyKey;
  ASSERT_EQ(keys.size(), 3u);

  worker.RunTick();  // answered 503: retried
  // The first retry is due 30 seconds after the failure, so 31 seconds puts all three items past
  // it.
  clock.Advance(std::chrono::seconds(31));
  worker.RunTick();  // delivered
  for (const auto& c : cases) {
    auto reqs = cloud.Requests(c.route);
    ASSERT_EQ(reqs.size(), 2u) << c.route;
    for (const auto& r : reqs) EXPECT_EQ(r.headers.Get("Idempotency-Key"), keys[c.kind]) << c.route;
    EXPECT_EQ(reqs[0].body.find(keys[c.kind]), std::string::npos) << "the body stays as it was";
  }
  EXPECT_EQ(st.Stats().pending, 0);
}

// A file server away for a while: a call retried meanwhile is delivered from
// its item, and its file, which could not be removed then, goes when the
// folder is back instead of being offered again. An upload whose file cannot
// be seen waits for its folder instead of counting as removed by hand.
TEST_F(DeliveryTest, FolderAwayNeitherRepeatsNorDropsADelivery) {
  const std::string callRoute = "POST /proxy/api/v1/patient/call";
  cloud.Queue(callRoute, CloudReply::Json(503, json::object()));
  Config cfg = env.FolderConfig();
  Watcher w(cfg, target);
  fs::path gdt = cfg.GdtFolder, away = env.dir / "gdt-away";
  WriteBytes(gdt / "Zimmer1.gdt", PatientCallLatin());
  // The start scan queues the file at once, without waiting for it to settle.
  w.Scan(true);
  worker.RunTick();  // 503: retried later
  fs::rename(gdt, away);
  // A scan that finds the folder missing must leave the queued item alone.
  w.Scan(false);
  clock.Advance(std::chrono::seconds(31));
  // A call can be sent without its file because the item holds the patient data. Only the removal
  // of the file fails here, and it has to be made up for later.
  worker.RunTick();  // delivered while the folder is away
  EXPECT_EQ(st.Stats().pending, 0);
  fs::rename(away, gdt);
  // Several scans give the returned file time to settle and be offered again if its delivery had
  // been forgotten. The watcher has to remove it instead, which the request count of two and the
  // missing file confirm.
  for (int i = 0; i < 3; ++i) w.Scan(false);
  worker.RunTick();
  EXPECT_EQ(cloud.Requests(callRoute).size(), 2u) << "one refused attempt, one delivery";
  EXPECT_EQ(st.Stats().pending, 0);
  EXPECT_FALSE(fs::exists(gdt / "Zimmer1.gdt"));

  auto pdf = env.dir.Write("watch/a.pdf", "%PDF-1.4");
  ASSERT_TRUE(EnqueueDocumentUpload(pdf.string(), (env.dir / "processed").string(), target));
  // The folder itself is gone, not just the file. With the folder in place a missing file would
  // count as delivered, as the test of the vanished file shows, and the document would be lost.
  fs::rename(env.dir / "watch", env.dir / "watch-away");
  worker.RunTick();
  auto waiting = st.ReadPendingByKind("document_upload", 0);
  ASSERT_EQ(waiting.size(), 1u) << "kept for its folder";
  // The wait is booked as a failed attempt, so the item is due again after the usual 30 seconds,
  // hence the clock step below.
  EXPECT_EQ(waiting[0].attempts, 1);
  fs::rename(env.dir / "watch-away", env.dir / "watch");
  clock.Advance(std::chrono::seconds(31));
  worker.RunTick();
  // A single request in total: the attempt without the folder sent nothing to the cloud.
  EXPECT_EQ(cloud.Requests("POST /proxy/api/v1/document/classify").size(), 1u);
  EXPECT_EQ(st.Stats().pending, 0);
}

// A 404 ends the item at the first attempt, where a 503 would leave it pending. The file leaves
// the watched folder for its fehler subfolder, so later scans do not offer it again.
TEST_F(DeliveryTest, PatientCallRefusedIsDeadAndMovedToFehler) {
  cloud.On("POST /proxy/api/v1/patient/call", CloudReply::Json(404, json::object()));
  auto file = env.dir.Write("gdt/a.gdt", "x");
  ASSERT_TRUE(EnqueuePatientCall("A", "B", "", "a", file.string(), target));
  worker.RunTick();
  EXPECT_EQ(st.Stats().dead, 1);
  EXPECT_EQ(storedItem()["lastError"], "patient/call HTTP 404");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(env.dir / "gdt/fehler/a.gdt"));
}

TEST_F(DeliveryTest, PatientCallUnavailableIsRetriedAndKeepsTheFile) {
  cloud.On("POST /proxy/api/v1/patient/call", CloudReply::Json(503, json::object()));
  auto file = env.dir.Write("gdt/a.gdt", "x");
  ASSERT_TRUE(EnqueuePatientCall("A", "B", "", "a", file.string(), target));
  worker.RunTick();
  json item = storedItem();
  EXPECT_EQ(item["status"], "pending");
  EXPECT_EQ(item["attempts"], 1);
  EXPECT_EQ(item["lastError"], "patient/call HTTP 503");
  // Exact equality works because the clock is a fake one that stands still between the failure and
  // this line.
  EXPECT_EQ(item["nextRetryAt"], util::FormatISO(clock.Now() + std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(DeliveryTest, TransportErrorIsRetried) {
  // Loopback port 1 normally has no listener, so the connection fails before there is an HTTP
  // status. The item must then be kept for a retry, just as after a 503. The call has no file,
  // which the empty path shows.
  env.env.Set("ORVO_PROXY_URL", "http://127.0.0.1:1/proxy");
  ASSERT_TRUE(EnqueuePatientCall("A", "B", "", "a", "", target));
  worker.RunTick();
  EXPECT_EQ(storedItem()["attempts"], 1);
}

TEST_F(DeliveryTest, DocumentUploadIsMultipartAndMovedUnderAFreeName) {
  auto pdf = env.dir.Write("watch/Befund.PDF", "%PDF-1.4 bytes");
  // Occupies the target name, so the delivered file has to become Befund_1.PDF and the older one
  // is not overwritten.
  env.dir.Write("processed/Befund.PDF", "older");
  ASSERT_TRUE(EnqueueDocumentUpload(pdf.string(), (env.dir / "processed").string(), target));
  worker.RunTick();

  auto reqs = cloud.Requests("POST /proxy/api/v1/document/classify");
  ASSERT_EQ(reqs.size(), 1u);
  // rfind with position 0 tests for a prefix; the boundary after it is not compared.
  EXPECT_EQ(reqs[0].headers.Get("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(reqs[0].body.find("name=\"file\"; filename=\"Befund.PDF\""), std::string::npos);
  EXPECT_NE(reqs[0].body.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("%PDF-1.4 bytes"), std::string::npos);
  EXPECT_FALSE(fs::exists(pdf));
  EXPECT_EQ(orvo::testing::Slurp(env.dir / "processed/Befund_1.PDF"), "%PDF-1.4 bytes");
  EXPECT_EQ(st.Stats().pending, 0);
}

// For a document 204 is no success: the item is retried like after a 500, although the same status
// delivers an outbound order. A 403 makes the item dead at once, but the file stays in the watch
// folder instead of moving to fehler as a refused patient call does.
TEST_F(DeliveryTest, DocumentUploadStatusClasses) {
  struct Case {
    int status;
    int pending, dead;
    bool fileStays;
  } cases[] = {{204, 1, 0, true}, {500, 1, 0, true}, {403, 0, 1, true}};
  for (const auto& c : cases) {
    // A new folder and store for this row, so the counts come from one upload alone.
    SyncEnv fresh(cloud.url("/proxy/"));
    store::Store s(fresh.dir / "store.json", clock);
    cloud.On("POST /proxy/api/v1/document/classify", CloudReply::Json(c.status, json::object()));
    auto pdf = fresh.dir.Write("watch/x.pdf", "pdf");
    OutboxTarget t{&s, [] {}};
    ASSERT_TRUE(EnqueueDocumentUpload(pdf.string(), (fresh.dir / "processed").string(), t));
    auto item = s.ClaimPending(1).at(0);
    auto r = handleDocumentUpload(item, s);
    // The handler books a refusal in the store itself but hands a retryable failure back as an
    // error. No worker runs here, so the test has to record the retry in its place; without this
    // the claimed item would not be booked back.
    if (!r) s.MarkRetry(item.id, r.error().message);
    EXPECT_EQ(s.Stats().pending, c.pending) << c.status;
    EXPECT_EQ(s.Stats().dead, c.dead) << c.status;
    EXPECT_EQ(fs::exists(pdf), c.fileStays) << c.status;
  }
}

// The watch folder still exists, so the missing file is taken as removed by hand: the item is
// finished without a request and without becoming dead.
TEST_F(DeliveryTest, DocumentUploadOfAVanishedFileCountsAsDelivered) {
  auto pdf = env.dir.Write("watch/gone.pdf", "pdf");
  ASSERT_TRUE(EnqueueDocumentUpload(pdf.string(), "", target));
  fs::remove(pdf);
  worker.RunTick();
  EXPECT_TRUE(cloud.Requests().empty());
  EXPECT_EQ(st.Stats().pending, 0);
  EXPECT_EQ(st.Stats().dead, 0);
}

TEST_F(DeliveryTest, OutboundOrderDeliveredWith204AndMoved) {
  // A 204 counts as delivered on this route, unlike on the document route.
  cloud.On("POST /proxy/api/v1/patient/outbound", CloudReply::Json(204, json::object()));
  auto file = env.dir.Write("out/order.gdt", "x");
  gdt::OutboundInfo info;
  info.FirstName = "Anna";
  info.LastName = "Schmidt";
  info.BirthDate = "1970-12-24";
  info.Email = "a@b.de";
  info.Gender = "female";
  info.PatientRef = "77";
  info.GdtEmpfaenger = "ORVO";
  info.GdtSender = "T2MD";
  ASSERT_TRUE(
      EnqueueOutboundOrder(file.string(), (env.dir / "out-processed").string(), info, target));
  worker.RunTick();

  auto reqs = cloud.Requests("POST /proxy/api/v1/patient/outbound");
  ASSERT_EQ(reqs.size(), 1u);
  // Address and city were not set and are sent as empty strings, not left out. The order of the
  // fields is fixed by the comparison as well.
  EXPECT_EQ(reqs[0].body,
            "{\"firstName\":\"Anna\",\"lastName\":\"Schmidt\",\"birthDate\":\"1970-12-24\","
            "\"email\":\"a@b.de\","
            "\"address\":\"\",\"city\":\"\",\"gender\":\"female\",\"patientRef\":\"77\","
            "\"gdtEmpfaenger\":\"ORVO\","
            "\"gdtSender\":\"T2MD\"}");
  EXPECT_TRUE(fs::exists(env.dir / "out-processed/order.gdt"));
  EXPECT_EQ(st.Stats().pending, 0);
}

TEST_F(DeliveryTest, OutboundOrderRefusedReportsOneTerminalError) {
  std::vector<TerminalErrorReport> reports;
  // The reporter is global and keeps a reference to the local vector, so it has to be cleared
  // again before the test ends.
  SetTerminalErrorReporter([&](const TerminalErrorReport& r) { reports.push_back(r); });
  cloud.On("POST /proxy/api/v1/patient/outbound", CloudReply::Json(422, json::object()));
  auto file = env.dir.Write("out/order.gdt", "x");
  ASSERT_TRUE(EnqueueOutboundOrder(file.string(), (env.dir / "done").string(), gdt::OutboundInfo{},
                                   target));
  worker.RunTick();
  SetTerminalErrorReporter({});

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].source, "outbound");
  // The HTTP status is carried in statusText and details; code stays unset. The details name the
  // file without its folder.
  EXPECT_FALSE(reports[0].code.has_value());
  EXPECT_EQ(reports[0].statusText, "patient/outbound HTTP 422");
  EXPECT_EQ(reports[0].operation, "outbound_order");
  EXPECT_EQ(reports[0].details, "file=order.gdt status=422");
  EXPECT_EQ(storedItem()["status"], "dead");
  // A refused order is reported and left in place; only its item is dead.
  EXPECT_TRUE(fs::exists(file));
}

// The watcher and the store together: while the store cannot write, no file
// is taken as handed over; each stays where it is and is offered again, and a
// scan after the store recovered queues it and the worker delivers it.
TEST_F(DeliveryTest, FilesStayUntilTheStoreCanKeepTheirItems) {
  Config cfg = env.FolderConfig();
  cfg.OutboundFolder = (env.dir / "out").string();
  fs::path gdt = env.dir.Write("gdt/Zimmer1.gdt", PatientCallLatin());
  fs::path pdf = env.dir.Write("watch/scan.pdf", "%PDF-1.4");
  fs::path order = env.dir.Write("out/order.gdt", OutboundOrder());
  // Blocked before the watcher's first scan, so none of the three files can get an item early.
  BlockStore();
  Watcher w(cfg, target);

  // Offered at the first scan and again at every settled scan after it.
  for (bool start : {true, false, false}) {
    w.Scan(start);
    worker.RunTick();
    EXPECT_EQ(st.Stats().pending, 0);
    for (const auto& f : {gdt, pdf, order}) EXPECT_TRUE(fs::exists(f)) << f;
  }
  // A store that cannot write says nothing about the file, so this must not be handled like a
  // parse failure, which would move the call to fehler.
  EXPECT_FALSE(fs::exists(env.dir / "gdt/fehler"));
  EXPECT_TRUE(cloud.Requests().empty());
  // The log folder is named after the real date, not the fixture's fake clock, so the path is
  // built with SystemClock.
  std::string log = orvo::testing::Slurp(env.dir / "home/logs" /
                                         util::FormatDate(SystemClock().Now()) / "orvo-sync.log");
  EXPECT_NE(log.find("Outbox enqueue failed; file stays for a later scan"), std::string::npos);

  UnblockStore();
  // One scan is enough here, since the files have not changed since the earlier scans and count as
  // settled.
  w.Scan(false);
  // In the file before anything is sent.
  EXPECT_EQ(store::Store(st.Path(), clock).Stats().pending, 3);
  worker.RunTick();
  EXPECT_EQ(cloud.Requests("POST /proxy/api/v1/patient/call").size(), 1u);
  EXPECT_EQ(cloud.Requests("POST /proxy/api/v1/document/classify").size(), 1u);
  EXPECT_EQ(cloud.Requests("POST /proxy/api/v1/patient/outbound").size(), 1u);
  // Success ends differently by kind: the call file is deleted, while the document and the order
  // move to their processed folders.
  EXPECT_FALSE(fs::exists(gdt));
  EXPECT_TRUE(fs::exists(env.dir / "processed/scan.pdf"));
  EXPECT_TRUE(fs::exists(env.dir / "out-processed/order.gdt"));
  EXPECT_EQ(st.Stats().pending, 0);
}

}  // namespace
}  // namespace orvo::sync
