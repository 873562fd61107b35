// The folder watcher's scans: settling, change detection, the folder
// handlers and the watches that are switched off.

#include "sync/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "fake_clock.h"
#include "sync/status.h"
#include "sync/ticker.h"
#include "sync_fixture.h"
#include "wait.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace orvo::sync::testing;

// Gives to the modification time exactly what from has, nanoseconds included.
void CopyModificationTime(const fs::path& from, const fs::path& to) {
  struct stat st {};
  // A failed assertion leaves only this helper; the calling test goes on with its next line.
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  // The first entry is the access time, which stays as it is; the second is the modification time,
  // copied as a full timespec.
  timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

// The watcher's scans and the heartbeat tick on the steady clock: a wall
// clock set back does not stop them, one set forward does not run them early.
TEST(Ticker, TicksOnTheSteadyClock) {
  orvo::testing::FakeClock clock;
  Ticker ticker(clock, std::chrono::seconds(1));
  std::atomic<int> ticks{0};
  // Declared after the ticker and the counter, so the thread is joined before the things it uses
  // are destroyed.
  std::jthread loop([&](std::stop_token st) {
    while (ticker.Wait(st)) ++ticks;
  });
  // The loop must already be waiting before the clock moves, or the move would happen before there
  // is a deadline to test.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Set(clock.Now() + std::chrono::hours(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(ticks, 0);
  clock.Set(clock.Now() - std::chrono::hours(2));
  // The wall clock is now about an hour behind its start, yet one second of steady time is enough
  // for the first tick.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(orvo::testing::Eventually([&] { return ticks == 1; }));
  loop.request_stop();
}

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() : st(env.dir / "store.json", clock) {
    target.store = &st;
    // Only counts the wake-ups. No worker runs in these tests, so items stay pending and can be
    // looked at.
    target.kick = [this] { ++kicks; };
  }

  std::unique_ptr<Watcher> Make(Config cfg) { return std::make_unique<Watcher>(cfg, target); }
  std::unique_ptr<Watcher> Make() { return Make(env.FolderConfig()); }

  std::vector<store::Item> Items(std::string_view kind) { return st.ReadPendingByKind(kind, 0); }
  std::string ItemPath(std::string_view kind, size_t i = 0) {
    return Items(kind).at(i).payload["filePath"].get<std::string>();
  }

  // The order of the members matters: the store is built from the sandbox folder and the clock and
  // must come after both.
  SyncEnv env;
  orvo::testing::FakeClock clock;
  store::Store st;
  OutboxTarget target;
  int kicks = 0;
};

TEST_F(WatcherTest, FirstScanHandsOverAtOnceLaterFilesWaitOneScan) {
  auto first = env.dir.Write("gdt/Zimmer2.gdt", PatientCallLatin());
  auto w = Make();
  // The true marks the first scan: what lies in the folder at the start is handed over without
  // waiting for it to settle.
  w->Scan(true);
  ASSERT_EQ(Items("patient_call").size(), 1u);
  EXPECT_EQ(Items("patient_call")[0].payload["room"], "Zimmer2");
  EXPECT_EQ(kicks, 1);

  // During normal operation a new file is seen once, then handed over.
  env.dir.Write("gdt/Wartezimmer", PatientCallLatin());
  w->Scan(false);
  EXPECT_EQ(Items("patient_call").size(), 1u);
  w->Scan(false);
  ASSERT_EQ(Items("patient_call").size(), 2u);
  EXPECT_EQ(Items("patient_call")[1].payload["room"], "Wartezimmer");
  // The file holds the name in ISO 8859-15 and the payload holds UTF-8: the single byte FC has
  // become C3 BC.
  EXPECT_EQ(Items("patient_call")[1].payload["lastName"],
            "M\xC3\xBC"
            "ller");
  // The file gives the date as day, month, year: 01021980 is the first of February 1980.
  EXPECT_EQ(Items("patient_call")[1].payload["birthDate"], "1980-02-01");
  EXPECT_EQ(Items("patient_call")[1].payload["shadowCall"], true);
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  // The search goes on one character after each match, so overlapping matches would count as well.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A full disk and a folder that is away last: the watcher says so once a
// minute in the log and all along in the sync status, keeps the files where
// they are and takes them up again on its own.
TEST_F(WatcherTest, LastingFaultsAreLoggedOnceAndShownInTheStatus) {
  // The record must say running first, because the watcher adds its faults to it and leaves the
  // running state alone.
  setRuntimeStatus(true, "", {});
  auto w = Make();
  w->Scan(true);
  std::filesystem::remove(st.Path());
  // A folder in the place of the store file cannot be written as a file, which stands in for the
  // full disk.
  std::filesystem::create_directory(st.Path());  // every write of the store fails
  auto call = env.dir.Write("gdt/Zimmer1.gdt", PatientCallLatin());
  // The first scan only notes the file; the later ones try to enqueue it and fail. The clock
  // stands still meanwhile, so one log line is expected for all of them.
  for (int i = 0; i < 5; ++i) w->Scan(false);
  // A write that failed must not leave the item in memory either, or it would look queued and be
  // lost at a restart.
  EXPECT_TRUE(Items("patient_call").empty());
  EXPECT_TRUE(PublicRuntimeStatus().Running);
  EXPECT_FALSE(PublicRuntimeStatus().QueueError.empty());
  EXPECT_TRUE(RuntimeStatusJSON(PublicRuntimeStatus()).contains("queueError"));
  EXPECT_EQ(Count(env.Logs("orvo-sync"), "Outbox enqueue failed"), 1u);
  EXPECT_EQ(Count(env.Logs("store"), "Failed to persist store"), 1u);

  std::filesystem::remove(st.Path());  // space again
  // One scan is enough now: the file settled long ago and was only waiting for the store.
  w->Scan(false);
  EXPECT_EQ(Items("patient_call").size(), 1u);
  EXPECT_TRUE(PublicRuntimeStatus().QueueError.empty());
  EXPECT_TRUE(std::filesystem::exists(call)) << "waits for its delivery";

  // Moved away and not deleted, so the very same file is there again when the folder returns.
  std::filesystem::rename(env.dir / "gdt", env.dir / "gdt-away");
  for (int i = 0; i < 5; ++i) w->Scan(false);
  EXPECT_EQ(PublicRuntimeStatus().Unreachable, std::vector<std::string>{w->gdtDir()});
  EXPECT_EQ(RuntimeStatusJSON(PublicRuntimeStatus())["unreachable"], json::array({w->gdtDir()}));
  EXPECT_EQ(Count(env.Logs("orvo-sync"), "Watched folder unreachable"), 1u);
  std::filesystem::rename(env.dir / "gdt-away", env.dir / "gdt");
  w->Scan(false);
  EXPECT_TRUE(PublicRuntimeStatus().Unreachable.empty());
  EXPECT_EQ(Count(env.Logs("orvo-sync"), "Watched folder reachable again"), 1u);
  EXPECT_EQ(Items("patient_call").size(), 1u) << "the file is not offered twice";
}

TEST_F(WatcherTest, GrowingFileWaitsUntilItsSizeStops) {
  auto w = Make();
  w->Scan(true);
  std::string full = PatientCallLatin();
  auto path = env.dir / "gdt/call.gdt";
  // Each scan meets another size, so the wait starts again each time: 10, 30 and 50 bytes are seen
  // once and never twice in a row.
  for (size_t len : {10ul, 30ul, 50ul}) {
    WriteBytes(path, full.substr(0, len));
    w->Scan(false);
    EXPECT_TRUE(Items("patient_call").empty()) << len;
  }
  WriteBytes(path, full);
  // The first scan with the final size only notes it; the next one finds it unchanged and hands
  // the file over.
  w->Scan(false);
  EXPECT_TRUE(Items("patient_call").empty());
  w->Scan(false);
  EXPECT_EQ(Items("patient_call").size(), 1u);
}

TEST_F(WatcherTest, EmptyFileIsHandedOverAtTheNextScan) {
  auto w = Make();
  w->Scan(true);
  env.dir.Write("watch/empty.pdf", "");
  // One scan is enough here, while a file with content needs a second one during normal operation.
  w->Scan(false);
  EXPECT_EQ(Items("document_upload").size(), 1u);
}

TEST_F(WatcherTest, SameSizeReplacementIsHandedOverAgainUnchangedFilesAreNotHashed) {
  auto path = env.dir.Write("watch/a.pdf", "AAAA");
  auto w = Make();
  w->Scan(true);
  ASSERT_EQ(Items("document_upload").size(), 1u);
  // Taken after the first hand-over, so the hash made for it is not counted below.
  uint64_t hashes = w->hashCount();
  for (int i = 0; i < 5; ++i) w->Scan(false);
  EXPECT_EQ(w->hashCount(), hashes) << "an unchanged file must not be hashed again";

  // Touched without a change of content: hashed once, not handed over.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  // Two scans, because a changed time makes the file settle again. The hash then shows the old
  // content, and nothing new is queued.
  w->Scan(false);
  w->Scan(false);
  EXPECT_EQ(w->hashCount(), hashes + 1);
  EXPECT_EQ(Items("document_upload").size(), 1u);

  // Replaced by other content of the same size.
  WriteBytes(path, "BBBB");
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10));
  w->Scan(false);
  w->Scan(false);
  // The first item is still pending, so the replacement makes two.
  EXPECT_EQ(Items("document_upload").size(), 2u) << "new content gives a new key";
}

// A copy tool may keep the modification time of what it writes; a file of the
// same size whose content changed is new all the same.
TEST_F(WatcherTest, SameSizeReplacementWithTheOldModificationTimeIsSeen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const std::string& bytes)> replace;
  } cases[] = {
      {"renamed over the file",
       [&](const fs::path& file, const std::string& bytes) {
         // Built outside the watched folders and given the old time before the rename, so the
         // watcher never meets a half-prepared file. The rename brings a new inode into the place
         // of the old one.
         fs::path staged = env.dir.Write("staging/" + file.filename().string(), bytes);
         CopyModificationTime(file, staged);
         fs::rename(staged, file);
       }},
      {"rewritten in place",
       [&](const fs::path& file, const std::string& bytes) {
         struct stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         // Writing changes the modification time, so the old one is parked on a helper file and
         // copied back after each write.
         fs::path keep = env.dir.Write("staging/times", "");
         CopyModificationTime(file, keep);
         // Until the kernel's change-time clock has ticked past the old value.
         struct stat now {};
         // Programs can set the modification time but not the change time. The file is rewritten
         // until its change time differs, because a write within the same kernel tick would leave
         // no trace in the metadata.
         for (int i = 0; i < 1000; ++i) {
           WriteBytes(file, bytes);
           CopyModificationTime(keep, file);
           ASSERT_EQ(::stat(file.c_str(), &now), 0);
           if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
               now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
             break;
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         // The same inode rules out that the file is recognized by a new one, as in the first
         // case.
         ASSERT_EQ(now.st_ino, before.st_ino);
       }},
  };
  auto w = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first seven letters give each case its own file, renamed.pdf and rewritt.pdf, so the
    // second case does not meet the history of the first.
    std::string name = std::string(c.name).substr(0, 7) + ".pdf";
    fs::path file = env.dir.Write("watch/" + name, "AAAA");
    w->Scan(false);
    w->Scan(false);
    size_t before = Items("document_upload").size();
    struct stat old {};
    ASSERT_EQ(::stat(file.c_str(), &old), 0);

    c.replace(file, "BBBB");
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    // These checks guard the test itself: with another size or time the change would be seen the
    // easy way and the test would prove nothing.
    ASSERT_EQ(now.st_size, old.st_size);
    ASSERT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);

    w->Scan(false);
    w->Scan(false);
    EXPECT_EQ(Items("document_upload").size(), before + 1) << "new content gives a new key";
  }
}

TEST_F(WatcherTest, RemovedFileIsForgottenAndNewWhenItReturns) {
  auto path = env.dir.Write("watch/r.pdf", "PDF");
  auto w = Make();
  w->Scan(true);
  // Takes the first item off the pending list, so the one counted at the end can only come from
  // the returned file.
  st.MarkDelivered(Items("document_upload").at(0).id, "", "");
  fs::remove(path);
  // The watcher has to scan while the file is gone. Otherwise it would not learn of the removal
  // and could take the same content for the old file.
  w->Scan(false);
  env.dir.Write("watch/r.pdf", "PDF");
  w->Scan(false);
  w->Scan(false);
  EXPECT_EQ(Items("document_upload").size(), 1u);
}

TEST_F(WatcherTest, RestartHandsOverAgainButTheKeyKeepsOneItem) {
  env.dir.Write("gdt/z.gdt", PatientCallLatin());
  // Each watcher lives for one statement, so the second knows nothing of the first and offers the
  // file again. The same content gives the same key, and the store keeps one item.
  Make()->Scan(true);
  Make()->Scan(true);
  EXPECT_EQ(Items("patient_call").size(), 1u);
}

TEST_F(WatcherTest, UploadFolderTxtIsRecordedPdfInAnyCaseIsEnqueued) {
  env.dir.Write("watch/notes.txt", "text");
  env.dir.Write("watch/SCAN.PDF", "pdf");
  auto w = Make();
  w->Scan(true);
  ASSERT_EQ(Items("document_upload").size(), 1u);
  EXPECT_EQ(ItemPath("document_upload"), (env.dir / "watch/SCAN.PDF").string());
  EXPECT_EQ(Items("document_upload")[0].payload["processedFolder"],
            (env.dir / "processed").string());
  EXPECT_TRUE(fs::exists(env.dir / "watch/notes.txt"));
  uint64_t hashes = w->hashCount();
  w->Scan(false);
  // The text file is remembered although it was not queued, so it costs no new hash at each scan.
  EXPECT_EQ(w->hashCount(), hashes);
}

TEST_F(WatcherTest, UploadsOffLeavesTheUploadFolderAlone) {
  Config cfg = env.FolderConfig();
  cfg.UploadEnabled = false;
  env.dir.Write("watch/a.pdf", "pdf");
  Make(cfg)->Scan(true);
  EXPECT_TRUE(Items("document_upload").empty());
}

TEST_F(WatcherTest, GdtWithoutPatientOrUnreadableEndsInFehler) {
  // A well-formed record with a birth date but neither a patient number nor a name, so there is
  // nobody to call.
  env.dir.Write("gdt/leer.gdt", XdtLine("8000", "6302") + XdtLine("3103", "01021980"));
  auto w = Make();
  w->Scan(true);
  EXPECT_TRUE(Items("patient_call").empty());
  EXPECT_FALSE(fs::exists(env.dir / "gdt/leer.gdt"));
  // The error folder lies below the watched one, which is why the following scans have to show
  // that its files are left alone.
  EXPECT_TRUE(fs::exists(env.dir / "gdt/fehler/leer.gdt"));
  // The error folder itself is never entered.
  w->Scan(false);
  w->Scan(false);
  EXPECT_TRUE(fs::exists(env.dir / "gdt/fehler/leer.gdt"));
}

TEST_F(WatcherTest, OutboundOrdersAndOwnReturnFiles) {
  Config cfg = env.FolderConfig();
  cfg.OutboundFolder = (env.dir / "out").string();
  fs::create_directories(env.dir / "out");
  // The next three names are return files, matched without regard to case. Their content would not
  // pass as an order, so they would end up in fehler if the watcher tried to read them.
  env.dir.Write("out/T2MDOR.gdt", "not gdt at all");
  env.dir.Write("out/t2mdor.GDT.tmp", "not gdt at all");
  env.dir.Write("out/orvo-beleg-17.pdf", "%PDF");
  env.dir.Write("out/order.gdt", OutboundOrder());
  // The same order with an empty e-mail address, which is not accepted and moves to fehler.
  env.dir.Write("out/bad.gdt", OutboundOrder(""));
  auto w = Make(cfg);
  ASSERT_TRUE(w->outboundEnabled());
  w->Scan(true);

  ASSERT_EQ(Items("outbound_order").size(), 1u);
  auto p = Items("outbound_order")[0].payload;
  EXPECT_EQ(p["filePath"], (env.dir / "out/order.gdt").string());
  // The folder for finished orders is not configured here: it is the outbound folder's name with
  // "-processed" added, and the watcher creates it.
  EXPECT_EQ(p["processedFolder"], (env.dir / "out-processed").string());
  EXPECT_EQ(p["email"], "a@b.de");
  EXPECT_EQ(p["gdtEmpfaenger"], "ORVO");
  EXPECT_TRUE(fs::exists(env.dir / "out/T2MDOR.gdt"));
  EXPECT_TRUE(fs::exists(env.dir / "out/t2mdor.GDT.tmp"));
  EXPECT_TRUE(fs::exists(env.dir / "out/orvo-beleg-17.pdf"));
  EXPECT_TRUE(fs::exists(env.dir / "out/fehler/bad.gdt"));
  EXPECT_TRUE(fs::is_directory(env.dir / "out-processed"));
}

TEST_F(WatcherTest, OutboundWatchIsOffWhenItEqualsTheGdtFolder) {
  Config cfg = env.FolderConfig();
  cfg.OutboundFolder = cfg.GdtFolder;
  env.dir.Write("gdt/call.gdt", PatientCallLatin());
  auto w = Make(cfg);
  // One folder cannot serve both watches, as each file would go to two handlers. The patient calls
  // win, and the file below is still taken as one.
  EXPECT_FALSE(w->outboundEnabled());
  w->Scan(true);
  EXPECT_EQ(Items("patient_call").size(), 1u);
  EXPECT_TRUE(Items("outbound_order").empty());
}

TEST_F(WatcherTest, CreatesItsFoldersAndRunsOnTheClock) {
  auto w = Make();
  EXPECT_TRUE(fs::is_directory(env.dir / "gdt"));
  EXPECT_TRUE(fs::is_directory(env.dir / "watch"));
  EXPECT_TRUE(fs::is_directory(env.dir / "processed"));

  std::stop_source stop;
  std::jthread t([&] { w->Run(stop.get_token(), clock); });
  // The thread may make its first scan before or after this write, so the file is handed over
  // either at once or after settling.
  env.dir.Write("watch/late.pdf", "pdf");
  // Two ticks of the fake clock settle the file.
  for (int i = 0; i < 200 && Items("document_upload").empty(); ++i) {
    // The clock moves in steps with a short real pause, which gives the thread time to scan. After
    // 200 steps the loop gives up, so a watcher that never ticks fails the test instead of hanging
    // it.
    clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.request_stop();
  // Joined before the last check, so no scan can still add an item.
  t.join();
  EXPECT_EQ(Items("document_upload").size(), 1u);
}

TEST(WatcherNames, RoomAndReturnFiles) {
  EXPECT_EQ(roomFromFileName("Zimmer2.gdt"), "Zimmer2");
  EXPECT_EQ(roomFromFileName("Wartezimmer"), "Wartezimmer");
  // Only the last extension is cut off, so a room name may contain dots.
  EXPECT_EQ(roomFromFileName("a.b.gdt"), "a.b");
  EXPECT_TRUE(istRuecksatzDatei("t2mdor.gdt"));
  EXPECT_TRUE(istRuecksatzDatei("ORVO-BELEG-17.pdf"));
  // The name has to begin with the marker; finding it further in is not enough.
  EXPECT_FALSE(istRuecksatzDatei("x-T2MDOR.gdt"));
}

}  // namespace
}  // namespace orvo::sync
