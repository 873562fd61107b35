// The queue operations: idempotent enqueue, retries, dead letters, revival,
// due times, ordering and limits, delivery and processed keys.

#include <gtest/gtest.h>

#include <fstream>

#include "core/util.h"
#include "store_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using store::Item;

// Exercises the queue through its public calls, with the fake clock standing in for waiting time.
// An item enters by Enqueue, comes back from ClaimPending once due, and then is delivered, retried
// later or given up as dead, with a copy in the dead-letter list. Tests check both the returned
// items and the JSON on disk, and some plant a file by hand to reach states the calls would not
// produce. Deleting the file and looking for it again is how a test proves that a call wrote
// nothing.
class StoreTest : public testing::StoreFixture {};

TEST_F(StoreTest, EnqueueWithTheSameKeyReturnsTheSameIdWithoutWriting) {
  auto s = Open();
  std::string id = s->Enqueue("patient_call", "k1", {{"room", 1}}).value();
  ASSERT_TRUE(fs::exists(File()));
  fs::remove(File());
  // Were the item stored anew, its createdAt would now read 08:15:35, which the last check would
  // catch.
  clock_.Advance(seconds(5));
  EXPECT_EQ(s->Enqueue("patient_call", "k1", {{"room", 2}}).value(), id);
  EXPECT_FALSE(fs::exists(File())) << "an idempotent enqueue must not write";

  auto items = s->ClaimPending(0);
  ASSERT_EQ(items.size(), 1u);
  // The first payload wins: the second enqueue returns the id but does not update the waiting
  // item.
  EXPECT_EQ(items[0].payload, (ordered_json{{"room", 1}}));
  EXPECT_EQ(items[0].createdAt, "2025-03-01T08:15:30.000Z");
}

TEST_F(StoreTest, RetriesFollowTheScheduleAndTheEighthGivesUp) {
  auto s = Open();
  std::string id = s->Enqueue("ruecksatz", "ruecksatz:1", {{"orderId", "1"}}).value();
  // Seconds to wait after failure n, at index n - 1. The eighth failure has no entry because it
  // ends the item.
  const int expectedDelay[] = {30, 60, 120, 300, 600, 900, 1800};
  for (int n = 1; n <= 7; ++n) {
    s->MarkRetry(id, "fail " + std::to_string(n));
    // ReadPendingByKind also returns items that are not due, so the retry time can be inspected
    // while ClaimPending still holds the item back.
    auto items = s->ReadPendingByKind("ruecksatz", 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].attempts, n);
    EXPECT_EQ(items[0].nextRetryAt, util::FormatISO(clock_.Now() + seconds(expectedDelay[n - 1])));
    EXPECT_TRUE(s->ClaimPending(0).empty()) << "not due before its retry time";
    // Lands exactly on the retry time, so the due check has to include equality.
    clock_.Advance(seconds(expectedDelay[n - 1]));
    EXPECT_EQ(s->ClaimPending(0).size(), 1u) << "due at its retry time";
  }
  s->MarkRetry(id, "fail 8");

  // Two hours exceed the longest delay of 3600 s, so an empty claim means the item is dead and not
  // merely waiting.
  clock_.Advance(hours(2));
  EXPECT_TRUE(s->ClaimPending(0).empty());
  auto st = s->Stats();
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(st.dead, 1);
  EXPECT_EQ(st.deadLetters, 1);

  auto disk = OnDisk();
  EXPECT_EQ(disk["outbox"][0]["status"], "dead");
  EXPECT_EQ(disk["outbox"][0]["attempts"], 8);
  EXPECT_EQ(disk["outbox"][0]["lastError"], "fail 8");
  ASSERT_EQ(disk["deadLetter"].size(), 1u);
  // The copy keeps the status the item had before it died, along with the final attempt count and
  // error.
  EXPECT_EQ(disk["deadLetter"][0]["status"], "pending");
  EXPECT_EQ(disk["deadLetter"][0]["attempts"], 8);
  EXPECT_EQ(disk["deadLetter"][0]["lastError"], "fail 8");
  EXPECT_EQ(disk["deadLetter"][0]["id"], id);
}

TEST_F(StoreTest, RetryDelayIsClampedToTheTable) {
  // Attempts count from 1: values below use the first entry and values above 8 the last.
  const std::pair<int, int> cases[] = {{-1, 30}, {0, 30}, {1, 30}, {4, 300}, {8, 3600}, {9, 3600}};
  for (auto [attempts, secs] : cases) EXPECT_EQ(store::RetryDelay(attempts).count(), secs);
}

TEST_F(StoreTest, EnqueueRevivesADeadItemInPlaceKeepingCreatedAt) {
  auto s = Open();
  std::string a = s->Enqueue("document_upload", "ka", {{"v", 1}}).value();
  clock_.Advance(seconds(1));
  std::string b = s->Enqueue("document_upload", "kb", {{"v", 1}}).value();
  // Gives the item one attempt before it dies, so the dead letter must show 1 while the revived
  // item starts again at 0.
  s->MarkRetry(a, "timeout");
  s->Abandon(a, "refused");
  EXPECT_TRUE(s->ClaimPending(0).size() == 1u);

  clock_.Advance(hours(1));
  // The key alone identifies the item: another kind still finds the dead one and replaces its kind
  // and payload.
  std::string revived = s->Enqueue("outbound_order", "ka", {{"v", 2}}).value();
  EXPECT_NE(revived, a);

  auto items = s->ClaimPending(0);
  ASSERT_EQ(items.size(), 2u);
  // Claims are sorted by createdAt. The revived item kept 08:15:30 and so comes before b from
  // 08:15:31, although it was enqueued last.
  const Item& r = items[0];
  EXPECT_EQ(r.id, revived);
  EXPECT_EQ(r.kind, "outbound_order");
  EXPECT_EQ(r.payload, (ordered_json{{"v", 2}}));
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.nextRetryAt, "");
  EXPECT_EQ(r.lastError, "");
  EXPECT_EQ(r.createdAt, "2025-03-01T08:15:30.000Z");
  EXPECT_EQ(r.updatedAt, "2025-03-01T09:15:31.000Z");
  EXPECT_EQ(items[1].id, b);

  auto disk = OnDisk();
  EXPECT_EQ(disk["outbox"][0]["id"], revived) << "the revived item keeps its place";
  ASSERT_EQ(disk["deadLetter"].size(), 1u);
  // The dead letter stays as a record under the old id, untouched by the revival.
  EXPECT_EQ(disk["deadLetter"][0]["id"], a);
  EXPECT_EQ(disk["deadLetter"][0]["lastError"], "refused");
  EXPECT_EQ(disk["deadLetter"][0]["attempts"], 1);
  auto st = s->Stats();
  EXPECT_EQ(st.pending, 2);
  EXPECT_EQ(st.dead, 0);
  EXPECT_EQ(st.deadLetters, 1);
}

TEST_F(StoreTest, ErrorTextsAreCutTo2048BytesOnACharacterBoundary) {
  std::string umlauts;
  for (int i = 0; i < 1500; ++i) umlauts += "\xc3\xbc";  // ü, 2 bytes each
  const std::string euro = "x\xe2\x82\xac";              // 1 + 3 bytes
  std::string euros;
  for (int i = 0; i < 600; ++i) euros += euro;
  // The size is what remains after the cut. With one leading x the umlauts start at odd offsets,
  // so the one at 2047..2048 does not fit and 2047 bytes stay. Each euro group is 4 bytes, so 512
  // of them fill 2048 exactly, and one or two leading bytes push the last sign over the limit.
  struct Case {
    std::string in;
    std::size_t size;
  } cases[] = {
      {std::string(5000, 'x'), 2048},
      {std::string(2048, 'x'), 2048},
      {"short", 5},
      {"x" + umlauts, 2047},  // byte 2048 would split a ü
      {euros, 2048},          // 512 whole characters
      {"x" + euros, 2046},    // the euro sign at 2046..2048 is left out
      {"xy" + euros, 2047},   // the euro sign at 2047..2049 is left out
  };
  for (const auto& c : cases) {
    std::string cut = store::CutError(c.in);
    EXPECT_EQ(cut.size(), c.size);
    // Compared inside EXPECT_TRUE, so a failure does not print kilobytes of text.
    EXPECT_TRUE(cut == c.in.substr(0, c.size));
  }

  auto s = Open();
  std::string a = s->Enqueue("t2med_error", "a", nullptr).value();
  std::string b = s->Enqueue("t2med_error", "b", nullptr).value();
  s->MarkRetry(a, std::string(5000, 'e'));
  // Abandon stores the text twice, in the outbox item and in the dead letter, and both must be
  // cut.
  s->Abandon(b, std::string(5000, 'r'));
  auto disk = OnDisk();
  EXPECT_EQ(disk["outbox"][0]["lastError"].get<std::string>().size(), 2048u);
  EXPECT_EQ(disk["outbox"][1]["lastError"].get<std::string>().size(), 2048u);
  EXPECT_EQ(disk["deadLetter"][0]["lastError"].get<std::string>().size(), 2048u);
}

TEST_F(StoreTest, ClaimPendingReturnsTheOldestUpToTheLimit) {
  auto s = Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) {
    ids.push_back(s->Enqueue("patient_call", "k" + std::to_string(i), {{"i", i}}).value());
    // Spacing the items 10 ms apart gives each its own createdAt, as stored times have
    // milliseconds.
    clock_.Advance(milliseconds(10));
  }
  // Zero and negative limits mean no limit, and a limit above the 15 items returns them all.
  const std::pair<int, std::size_t> cases[] = {{10, 10}, {0, 15}, {-1, 15}, {20, 15}};
  for (auto [limit, count] : cases) {
    auto items = s->ClaimPending(limit);
    ASSERT_EQ(items.size(), count) << "limit " << limit;
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(items[i].id, ids[i]);
  }
  // Claiming changes nothing.
  EXPECT_EQ(s->ClaimPending(0).size(), 15u);
}

TEST_F(StoreTest, DueTimesAndOrderComeFromTheFile) {
  // The list order differs from the createdAt order; equal times keep list order.
  auto item = [](const char* id, const char* created, const char* retry, const char* status) {
    ordered_json j{
        {"id", id},         {"kind", "k"},   {"idempotencyKey", id}, {"payload", nullptr},
        {"status", status}, {"attempts", 1}, {"createdAt", created}, {"updatedAt", created}};
    // An empty retry text leaves the member out entirely, as for an item with no retry time.
    if (*retry) j["nextRetryAt"] = retry;
    return j;
  };
  // The clock reads 08:15:30.000Z. tie1 is due at that very moment, future one millisecond later.
  // zoned is 08:15:29.5 in UTC and so due, while zonedFuture is a second ahead. The unreadable
  // retry time of tie2 counts as due, so such an item is not stuck.
  ordered_json file{
      {"outbox",
       {item("late", "2025-03-01T08:00:03.000Z", "", "pending"),
        item("tie1", "2025-03-01T08:00:01.000Z", "2025-03-01T08:15:30.000Z", "pending"),
        item("tie2", "2025-03-01T08:00:01.000Z", "not a time", "pending"),
        item("future", "2025-03-01T08:00:00.000Z", "2025-03-01T08:15:30.001Z", "pending"),
        item("zoned", "2025-03-01T08:00:02.000Z", "2025-03-01T09:15:29.5+01:00", "pending"),
        item("zonedFuture", "2025-03-01T08:00:02.000Z", "2025-03-01T08:15:31-00:00", "pending"),
        item("dead", "2025-03-01T07:00:00.000Z", "", "dead")}},
      {"processed", ordered_json::object()},
      {"deadLetter", nullptr}};
  std::ofstream(File()) << file.dump(2);
  auto s = Open();

  std::vector<std::string> got;
  for (const Item& it : s->ClaimPending(0)) got.push_back(it.id);
  // Sorted by createdAt: both ties at :01 in list order, zoned at :02, late at :03.
  EXPECT_EQ(got, (std::vector<std::string>{"tie1", "tie2", "zoned", "late"}));

  got.clear();
  // Reading by kind ignores due times, so future comes first as the oldest pending item. The dead
  // one is older still but left out, and the limit applies after sorting.
  for (const Item& it : s->ReadPendingByKind("k", 3)) {
    got.push_back(it.id);
    EXPECT_EQ(it.QueuedAt, it.createdAt);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"future", "tie1", "tie2"}));
  EXPECT_TRUE(s->ReadPendingByKind("other", 0).empty());
  EXPECT_EQ(s->ReadPendingByKind("k", 0).size(), 6u);
}

// A time sync or a wrong BIOS clock steps the wall clock. A retry still waits
// its delay, no more and no less: stepped back, the item is not held for the
// size of the step; stepped forward, no retry is spent before its time. The
// file keeps wall-clock times; one read back after the clock went back waits
// no longer than the item's delay.
TEST_F(StoreTest, RetryTimesSurviveStepsOfTheWallClock) {
  for (hours step : {hours(-1), hours(1), hours(-24 * 400)}) {
    SCOPED_TRACE(step.count());
    fs::remove(File());
    auto s = Open();
    std::string id = s->Enqueue("patient_call", "k", nullptr).value();
    s->MarkRetry(id, "cloud away");  // 30 s
    // Set steps the wall clock and Advance lets time pass. The item must come due after 29 + 1 =
    // 30 s of passed time, whatever the step.
    clock_.Set(clock_.Now() + step);
    clock_.Advance(seconds(29));
    EXPECT_TRUE(s->ClaimPending(0).empty()) << "not before its delay";
    clock_.Advance(seconds(1));
    EXPECT_EQ(s->ClaimPending(0).size(), 1u) << "due after its delay";

    s->MarkRetry(id, "cloud away");  // 60 s, written with the stepped clock
    clock_.Set(clock_.Now() - step);
    // The new store knows the retry time just from the wall-clock text in the file.
    auto reopened = Open();
    // With a step of +1 h the file says 1 h and 60 s from now, which is cut to 60 s. With -1 h it
    // says 59 minutes ago, so the item is due at once.
    if (step > hours(0)) {
      // Stepped forward when written, back now: the written time lies far
      // ahead and is cut to the delay.
      EXPECT_TRUE(reopened->ClaimPending(0).empty());
      clock_.Advance(seconds(60));
      EXPECT_EQ(reopened->ClaimPending(0).size(), 1u) << "held no longer than its delay";
    } else {
      // Stepped back when written, forward now: the written time has passed.
      EXPECT_EQ(reopened->ClaimPending(0).size(), 1u);
    }
  }
}

// The processed map keeps its keys for the retention window only: the file
// no longer grows with every delivery over the years.
TEST_F(StoreTest, ProcessedKeysOlderThanTheRetentionGo) {
  // The offset is generic so that any duration fits. Negative ones lie in the past.
  auto at = [&](auto offset) { return util::FormatISO(clock_.Now() + offset); };
  ordered_json file{{"outbox", nullptr},
                    {"processed",
                     {{"old", at(-days(31))},
                      {"recent", at(-days(29))},
                      {"ahead", at(days(1))},
                      {"unreadable", "not a time"}}},
                    {"deadLetter", nullptr}};
  std::ofstream(File()) << file.dump(2);
  // With 30 days kept, loading drops the 31-day-old key and keeps the one of 29 days. A time that
  // cannot be parsed has no age, so its key stays.
  store::Store s(File(), clock_, days(30));
  EXPECT_FALSE(s.IsProcessed("old")) << "gone on load";
  EXPECT_TRUE(s.IsProcessed("recent"));
  EXPECT_TRUE(s.IsProcessed("ahead")) << "marked before the wall clock went back";
  EXPECT_TRUE(s.IsProcessed("unreadable"));

  // Makes "recent" 31 days old. The check follows a change, since MarkProcessed is what clears out
  // expired keys here.
  clock_.Advance(days(2));
  s.MarkProcessed("new");
  EXPECT_FALSE(s.IsProcessed("recent")) << "gone with a later change";
  EXPECT_TRUE(s.IsProcessed("new"));
  EXPECT_FALSE(OnDisk()["processed"].contains("recent"));

  // An empty, zero or negative value, or one with trailing text, falls back to 30 days.
  const std::pair<const char*, long> settings[] = {
      {"", 30}, {"7", 7}, {"0", 30}, {"-3", 30}, {"12x", 30}, {"365", 365}};
  for (auto [text, expected] : settings) {
    env.Set("ORVO_PROCESSED_RETENTION_DAYS", text);
    EXPECT_EQ(store::ProcessedRetentionSetting().count(), expected) << text;
  }
}

TEST_F(StoreTest, ParseISOAcceptsTheStoredFormsOnly) {
  // The offset is subtracted to reach UTC: 09:15:30.5+01:00 is this moment plus half a second, and
  // 07:45:30-00:30 is exactly this moment. The nine-digit case needs a clock duration as fine as
  // nanoseconds.
  const Clock::time_point base{seconds(1740816930)};  // 2025-03-01T08:15:30Z
  struct Case {
    const char* text;
    std::optional<Clock::time_point> want;
  } cases[] = {
      {"2025-03-01T08:15:30.123Z", base + milliseconds(123)},
      {"2025-03-01T08:15:30Z", base},
      {"2025-03-01T08:15:30.123456789Z", base + nanoseconds(123456789)},
      {"2025-03-01T09:15:30.5+01:00", base + milliseconds(500)},
      {"2025-03-01T07:45:30-00:30", base},
      {"2024-02-29T00:00:00Z", Clock::time_point{seconds(1709164800)}},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"2025-03-01 08:15:30Z", std::nullopt},
      {"2025-03-01T08:15:30", std::nullopt},
      {"2025-03-01T08:15:30.Z", std::nullopt},
      {"2025-02-29T08:15:30Z", std::nullopt},
      {"2025-13-01T08:15:30Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T08:15:30+0100", std::nullopt},
      {"2025-03-01T08:15:30Zjunk", std::nullopt},
  };
  // Rejected are a missing T or zone, a dot without digits, an offset without its colon, trailing
  // text, and dates or hours that do not exist, such as February 29 in 2025.
  for (const auto& c : cases) EXPECT_EQ(store::parseISO(c.text), c.want) << c.text;
}

TEST_F(StoreTest, MarkDeliveredRecordsTheKeyOnlyWithAKind) {
  struct Case {
    bool known;
    const char* key;
    const char* kind;
    bool recorded;
  } cases[] = {
      {true, "key", "patient_call", true},
      {true, "key", "", false},
      {true, "", "patient_call", false},
      {false, "key", "patient_call", true},
  };
  for (const auto& c : cases) {
    fs::remove(File());
    auto s = Open();
    std::string id = s->Enqueue("patient_call", "key", nullptr).value();
    // Separates delivery from enqueue, so the recorded time is shown to be that of the delivery.
    clock_.Advance(seconds(1));
    // Recording needs both a key and a kind, but not a known id: with an unknown one the key is
    // still recorded and the item stays pending.
    s->MarkDelivered(c.known ? id : "unknown", c.key, c.kind);
    EXPECT_EQ(s->Stats().pending, c.known ? 0 : 1);
    EXPECT_EQ(s->IsProcessed("key"), c.recorded);
    auto disk = OnDisk();
    EXPECT_EQ(disk["processed"].contains("key"), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(disk["processed"]["key"], util::NowISO(clock_));
    }
  }
}

TEST_F(StoreTest, ProcessedKeysPersistAndDoNotBlockEnqueue) {
  {
    auto s = Open();
    std::string id = s->Enqueue("abrechnung_upload", "h1", nullptr).value();
    s->MarkDelivered(id, "h1", "abrechnung_upload");
    s->MarkProcessed("h2");
  }
  auto s = Open();
  EXPECT_TRUE(s->IsProcessed("h1"));
  EXPECT_TRUE(s->IsProcessed("h2"));
  EXPECT_FALSE(s->IsProcessed("h3"));
  // Enqueue does not consult the processed keys. A caller that wants to skip finished work has to
  // ask IsProcessed itself.
  std::string again = s->Enqueue("abrechnung_upload", "h1", nullptr).value();
  EXPECT_FALSE(again.empty());
  EXPECT_EQ(s->Stats().pending, 1);
}

TEST_F(StoreTest, UnknownIdsChangeNothing) {
  auto s = Open();
  s->Enqueue("k", "a", nullptr).value();
  fs::remove(File());
  s->MarkRetry("nope", "x");
  s->Abandon("nope", "x");
  // Key and kind must be empty here: with both given, even an unknown id would record the key and
  // write the file.
  s->MarkDelivered("nope", "", "");
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(s->Stats().pending, 1);
}

TEST_F(StoreTest, PayloadMapIsEmptyUnlessThePayloadIsAnObject) {
  Item it;
  it.payload = ordered_json{{"b", 1}, {"a", "x"}};
  EXPECT_EQ(it.PayloadMap(), (json{{"a", "x"}, {"b", 1}}));
  // An array, a text and null all give an empty object, so callers can look up members without
  // checking the payload's type.
  for (ordered_json p : {ordered_json::array({1, 2}), ordered_json("text"), ordered_json()}) {
    it.payload = p;
    EXPECT_EQ(it.PayloadMap(), json::object());
  }
}

TEST_F(StoreTest, ReturnedItemsAreCopies) {
  auto s = Open();
  s->Enqueue("k", "a", {{"v", 1}}).value();
  auto items = s->ClaimPending(0);
  items[0].payload["v"] = 2;
  items[0].status = "dead";
  // Had the status change reached the store, this claim would come back empty.
  EXPECT_EQ(s->ClaimPending(0)[0].payload["v"], 1);
}

}  // namespace
}  // namespace orvo
