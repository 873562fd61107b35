// The store file: exact layout, reading files written elsewhere, corrupt
// files and failing writes.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "store_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Drives real stores through their public calls and compares the bytes they leave on disk, or
// plants bytes first and checks what a store makes of them. The fake clock stands still unless a
// test advances it, so timestamps in the expected texts are plain literals, while item ids are
// taken from the enqueue results. Loading and saving are tested as a pair: a second store on the
// same path sees just what the first one wrote. The write-failure test builds its stores on a
// subfolder of its own, which it can swap for a plain file and back.
class StoreFileTest : public testing::StoreFixture {
 protected:
  // The temporary stream closes at the end of the statement, so a store opened next sees all the
  // bytes. Binary mode keeps line ends as given.
  void WriteFile(const std::string& text) { std::ofstream(File(), std::ios::binary) << text; }

  // Directory order is unspecified, so a caller may index the result only after checking that it
  // holds one entry.
  std::vector<fs::path> CorruptCopies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("orvo-local-store.json.corrupt-"))
        out.push_back(e.path());
    return out;
  }
};

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the
  // searched text cannot loop forever.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

TEST_F(StoreFileTest, FileLayoutIsExact) {
  auto s = Open();
  std::string a = s->Enqueue("patient_call", "ka",
                             ordered_json{{"name", "M\xc3\xbcller <M>"},
                                          {"room", 2},
                                          {"tags", ordered_json::array()},
                                          {"nested", {{"list", {1, 2}}}}})
                      .value();
  clock_.Advance(seconds(1));
  std::string b = s->Enqueue("t2med_error", "kb", "plain text").value();
  // The first retry waits 30 s, so 08:15:31 becomes the 08:16:01 expected as nextRetryAt.
  s->MarkRetry(b, "timeout");
  clock_.Advance(seconds(1));
  std::string d = s->Enqueue("ruecksatz", "kd", nullptr).value();
  // Delivery removes this item from the outbox, so the expected text shows no trace of it but its
  // key under processed.
  s->MarkDelivered(d, "kd", "ruecksatz");
  // The abandoned item stays in the outbox as dead, and its copy in deadLetter says pending. Both
  // carry the time of this call, 08:15:32.
  s->Abandon(a, "refused");
  // Marked after "kd" but expected before it: processed keys are written in sorted order.
  s->MarkProcessed("a<b>");

  std::string want = R"({
  "outbox": [
    {
      "id": "@A",
      "kind": "patient_call",
      "idempotencyKey": "ka",
      "payload": @P,
      "status": "dead",
      "attempts": 0,
      "lastError": "refused",
      "createdAt": "2025-03-01T08:15:30.000Z",
      "updatedAt": "2025-03-01T08:15:32.000Z"
    },
    {
      "id": "@B",
      "kind": "t2med_error",
      "idempotencyKey": "kb",
      "payload": "plain text",
      "status": "pending",
      "attempts": 1,
      "nextRetryAt": "2025-03-01T08:16:01.000Z",
      "lastError": "timeout",
      "createdAt": "2025-03-01T08:15:31.000Z",
      "updatedAt": "2025-03-01T08:15:31.000Z"
    }
  ],
  "processed": {
    "a\u003cb\u003e": "2025-03-01T08:15:32.000Z",
    "kd": "2025-03-01T08:15:32.000Z"
  },
  "deadLetter": [
    {
      "id": "@A",
      "kind": "patient_call",
      "idempotencyKey": "ka",
      "payload": @P,
      "status": "pending",
      "attempts": 0,
      "lastError": "refused",
      "createdAt": "2025-03-01T08:15:30.000Z",
      "updatedAt": "2025-03-01T08:15:32.000Z"
    }
  ]
})";
  // The item and its dead-letter copy carry the same payload.
  const std::string payload = R"({
        "name": "Müller \u003cM\u003e",
        "room": 2,
        "tags": [],
        "nested": {
          "list": [
            1,
            2
          ]
        }
      })";
  // One payload text fits both places because the outbox and deadLetter items are nested equally
  // deep, so their indentation matches.
  want = ReplaceAll(ReplaceAll(ReplaceAll(want, "@P", payload), "@A", a), "@B", b);
  EXPECT_EQ(testing::Slurp(File()), want);

  // A file in this layout reads back and writes out byte for byte.
  auto again = Open();
  // The clock still stands at 08:15:32, the time already stored for this key, so marking it again
  // must not change a byte.
  again->MarkProcessed("kd");
  EXPECT_EQ(testing::Slurp(File()), want);
}

TEST_F(StoreFileTest, ListsAreNullUntilFirstFilled) {
  // A null list and an absent one load alike. The unknown member is dropped at the next write.
  WriteFile(R"({"outbox": null, "unknown": 1})");
  auto s = Open();
  s->MarkProcessed("x");
  EXPECT_EQ(testing::Slurp(File()), R"({
  "outbox": null,
  "processed": {
    "x": "2025-03-01T08:15:30.000Z"
  },
  "deadLetter": null
})");
  std::string id = s->Enqueue("k", "a", nullptr).value();
  // Emptying a list that once held an item leaves [] and not null. The empty key and kind keep
  // processed as it was.
  s->MarkDelivered(id, "", "");
  EXPECT_EQ(testing::Slurp(File()), R"({
  "outbox": [],
  "processed": {
    "x": "2025-03-01T08:15:30.000Z"
  },
  "deadLetter": null
})");
}

TEST_F(StoreFileTest, ItemsWrittenElsewhereLoadWithDefaultsForMissingMembers) {
  WriteFile(R"({"outbox":[{"id":"i1","kind":"k","idempotencyKey":"x","status":"pending",
    "createdAt":"2025-01-01T00:00:00.000Z","payload":{"b":1,"a":[true,null]},"extra":"ignored"}],
    "deadLetter":[]})");
  auto s = Open();
  auto items = s->ClaimPending(0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "i1");
  EXPECT_EQ(items[0].attempts, 0);
  EXPECT_EQ(items[0].payload.dump(), R"({"b":1,"a":[true,null]})") << "member order is kept";
  // Loaded items take part in the key check too, so this returns the existing id instead of adding
  // an item.
  EXPECT_EQ(s->Enqueue("k", "x", nullptr).value(), "i1");
  EXPECT_EQ(s->Stats().deadLetters, 0);
}

TEST_F(StoreFileTest, CorruptFileIsReportedOnceKeptAsideAndReplaced) {
  const std::string cases[] = {
      "{\"outbox\": [",                          // cut off
      "",                                        // empty
      "not json",                                //
      "[]",                                      // not an object
      R"({"outbox": "x"})",                      // list of the wrong type
      R"({"outbox": [{"attempts": "1"}]})",      // member of the wrong type
      R"({"processed": {"k": 5}})",              // processed value not a text
      R"({"deadLetter": [{"attempts": 1.5}]})",  // not an integer
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    // The clock does not move between cases, so each would produce the same copy name. Old copies
    // and logs must go, or the counts below would mix cases.
    for (const auto& p : CorruptCopies()) fs::remove(p);
    fs::remove_all(dir / "home");
    WriteFile(bytes);

    auto s = Open();
    auto st = s->Stats();
    EXPECT_EQ(st.pending + st.dead + st.deadLetters, 0);
    EXPECT_EQ(testing::Slurp(File()), bytes) << "left alone until the next change";
    auto copies = CorruptCopies();
    ASSERT_EQ(copies.size(), 1u);
    // The name carries the clock's time with dashes for the colons, which Windows does not allow
    // in file names.
    EXPECT_EQ(copies[0].filename(), "orvo-local-store.json.corrupt-2025-03-01T08-15-30.000Z");
    EXPECT_EQ(testing::Slurp(copies[0]), bytes);

    std::string log = LogOf("store.log");
    std::regex warning(
        R"(\{"level":"warn","message":"Corrupt store file; starting empty","meta":\{"copy":"[^"]+","error":"[^"]+"\},"scope":"store",[^\n]*\}\n)");
    // regex_match must cover the whole log and the pattern allows one line, so a second record
    // would fail here.
    EXPECT_TRUE(std::regex_match(log, warning)) << log;

    s->Enqueue("patient_call", "k", {{"v", 1}}).value();
    auto disk = OnDisk();
    EXPECT_EQ(disk["outbox"].size(), 1u);
    EXPECT_EQ(LogOf("store.log"), log) << "reported once";
  }
}

// While the store's folder is a plain file every write fails, also for root:
// an enqueue reports it and is taken back, other changes stay in memory, and
// the first write that works again carries all of them.
TEST_F(StoreFileTest, AFailedEnqueueIsReportedAndTakenBackOtherChangesWaitInMemory) {
  fs::path folder = dir / "state";
  fs::path file = folder / "orvo-local-store.json";
  auto block = [&] {
    // This deletes the store file as well, so whatever a later file contains must have come from
    // memory.
    fs::remove_all(folder);
    std::ofstream(folder) << "a file where a folder should be";
  };
  auto unblock = [&] {
    fs::remove(folder);
    fs::create_directories(folder);
  };

  // A store that never held an item keeps its outbox null after a failed enqueue.
  {
    block();
    store::Store s(file, clock_);
    auto r = s.Enqueue("patient_call", "k", nullptr);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(s.Stats().pending, 0);
    unblock();
    s.MarkProcessed("x");
    EXPECT_TRUE(ordered_json::parse(testing::Slurp(file))["outbox"].is_null());
  }

  store::Store s(file, clock_);
  std::string dead = s.Enqueue("patient_call", "dead", {{"v", 1}}).value();
  s.Abandon(dead, "refused");
  std::string live = s.Enqueue("patient_call", "live", nullptr).value();
  block();
  // "new" would add an item and "dead" would revive one, so both ways of changing the outbox have
  // to be undone.
  for (const char* key : {"new", "dead"}) {
    auto r = s.Enqueue("outbound_order", key, {{"v", 2}});
    EXPECT_FALSE(r) << key;
  }
  EXPECT_EQ(s.ClaimPending(0).size(), 1u);
  EXPECT_EQ(s.Stats().dead, 1) << "the dead item is not revived";
  // A live key needs no write.
  EXPECT_EQ(s.Enqueue("patient_call", "live", nullptr).value(), live);
  s.MarkRetry(live, "busy");
  // Read by kind because the retried item is not due yet and ClaimPending would leave it out.
  EXPECT_EQ(s.ReadPendingByKind("patient_call", 0).at(0).attempts, 1);
  EXPECT_NE(LogOf("store.log").find(R"("message":"Failed to persist store","meta":{"error":)"),
            std::string::npos);

  unblock();
  std::string fresh = s.Enqueue("outbound_order", "new", {{"v", 2}}).value();
  std::string revived = s.Enqueue("outbound_order", "dead", {{"v", 2}}).value();
  EXPECT_NE(revived, dead);
  store::Store reread(file, clock_);
  // The three are the live item, the new one and the revived one.
  EXPECT_EQ(reread.Stats().pending, 3);
  auto calls = reread.ReadPendingByKind("patient_call", 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, live);
  EXPECT_EQ(calls[0].attempts, 1) << "the retry made while blocked reached the file";
  auto orders = reread.ReadPendingByKind("outbound_order", 0);
  ASSERT_EQ(orders.size(), 2u);
  // The clock never moved, so createdAt is equal and list order decides: the revived item kept its
  // older place.
  EXPECT_EQ(orders[0].id, revived);
  EXPECT_EQ(orders[0].payload, ordered_json({{"v", 2}}));
  EXPECT_EQ(orders[1].id, fresh);
}

TEST_F(StoreFileTest, DefaultIsOneStoreInTheLocalAppDataFolder) {
  std::vector<store::Store*> seen(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes its own slot of a vector sized beforehand, so no lock is needed. Leaving
    // the block joins the threads before the slots are read.
    for (auto& p : seen) threads.emplace_back([&p] { p = &store::Default(); });
  }
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->Path(), StoreFile());
}

}  // namespace
}  // namespace orvo
