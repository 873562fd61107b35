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

class StoreFileTest : public testing::StoreFixture {
 protected:
  void WriteFile(const std::string& text) { std::ofstream(File(), std::ios::binary) << text; }

  std::vector<fs::path> CorruptCopies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("orvo-local-store.json.corrupt-"))
        out.push_back(e.path());
    return out;
  }
};

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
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
                                          {"nested", {{"list", {1, 2}}}}});
  clock_.Advance(seconds(1));
  std::string b = s->Enqueue("t2med_error", "kb", "plain text");
  s->MarkRetry(b, "timeout");
  clock_.Advance(seconds(1));
  std::string d = s->Enqueue("ruecksatz", "kd", nullptr);
  s->MarkDelivered(d, "kd", "ruecksatz");
  s->Abandon(a, "refused");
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
  want = ReplaceAll(ReplaceAll(ReplaceAll(want, "@P", payload), "@A", a), "@B", b);
  EXPECT_EQ(testing::Slurp(File()), want);

  // A file in this layout reads back and writes out byte for byte.
  auto again = Open();
  again->MarkProcessed("kd");
  EXPECT_EQ(testing::Slurp(File()), want);
}

TEST_F(StoreFileTest, ListsAreNullUntilFirstFilled) {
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
  std::string id = s->Enqueue("k", "a", nullptr);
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
  EXPECT_EQ(s->Enqueue("k", "x", nullptr), "i1");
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
    for (const auto& p : CorruptCopies()) fs::remove(p);
    fs::remove_all(dir_ / "home");
    WriteFile(bytes);

    auto s = Open();
    auto st = s->Stats();
    EXPECT_EQ(st.pending + st.dead + st.deadLetters, 0);
    EXPECT_EQ(testing::Slurp(File()), bytes) << "left alone until the next change";
    auto copies = CorruptCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].filename(), "orvo-local-store.json.corrupt-2025-03-01T08-15-30.000Z");
    EXPECT_EQ(testing::Slurp(copies[0]), bytes);

    std::string log = LogOf("store.log");
    std::regex warning(
        R"(\{"level":"warn","message":"Corrupt store file; starting empty","meta":\{"copy":"[^"]+","error":"[^"]+"\},"scope":"store",[^\n]*\}\n)");
    EXPECT_TRUE(std::regex_match(log, warning)) << log;

    s->Enqueue("patient_call", "k", {{"v", 1}});
    auto disk = OnDisk();
    EXPECT_EQ(disk["outbox"].size(), 1u);
    EXPECT_EQ(LogOf("store.log"), log) << "reported once";
  }
}

TEST_F(StoreFileTest, AFailedWriteIsLoggedAndMemoryStaysAuthoritative) {
  std::ofstream(dir_ / "blocker") << "a file where a folder should be";
  store::Store s(dir_ / "blocker" / "orvo-local-store.json", clock_);
  std::string id = s.Enqueue("patient_call", "k", nullptr);
  EXPECT_FALSE(id.empty());
  auto items = s.ClaimPending(0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, id);
  std::string log = LogOf("store.log");
  EXPECT_NE(log.find(R"("message":"Failed to persist store","meta":{"error":)"), std::string::npos)
      << log;
}

TEST_F(StoreFileTest, DefaultIsOneStoreInTheLocalAppDataFolder) {
  env_.Set("LOCALAPPDATA", (dir_ / "appdata").string());
  std::vector<store::Store*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& p : seen) threads.emplace_back([&p] { p = &store::Default(); });
  }
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->Path(), dir_ / "appdata/TarnwickSystems/Orvo-Local/orvo-local-store.json");
}

}  // namespace
}  // namespace orvo
