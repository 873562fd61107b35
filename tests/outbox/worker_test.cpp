// Worker passes: batches of ten, failures and retries, unknown kinds,
// throwing handlers, handlers that call back, the process-wide worker.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/util.h"
#include "core/wiring.h"
#include "worker_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono;
using store::Item;

// Both the fixture's store and the caller's vector are captured by reference, so the vector must
// outlive the last pass that can reach the handler.
class WorkerTest : public testing::WorkerFixture {
 protected:
  // A handler that records what it got and delivers it.
  outbox::Handler Delivering(std::vector<std::string>& seen) {
    // Nothing locks seen here. That suits the tests below that call RunTick and read the vector
    // only once the pass has returned.
    return [this, &seen](const Item& it) -> Result<> {
      seen.push_back(it.id);
      store_->MarkDelivered(it.id, it.idempotencyKey, it.kind);
      return {};
    };
  }
};

TEST_F(WorkerTest, APassHandlesTheTenOldestDueItems) {
  std::vector<std::string> ids, seen;
  for (int i = 0; i < 25; ++i) {
    ids.push_back(store_->Enqueue("patient_call", "k" + std::to_string(i), {{"i", i}}).value());
    // A millisecond between items gives each its own age, so the order compared with ids at the
    // end is fixed.
    clock_.Advance(milliseconds(1));
  }
  worker_->Register("patient_call", Delivering(seen));
  // With 25 items and at most ten a pass, the running totals are 10, 20 and 25; the last pass
  // finds only five.
  for (std::size_t done : {10u, 20u, 25u}) {
    EXPECT_TRUE(worker_->RunTick());
    ASSERT_EQ(seen.size(), done);
  }
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(store_->Stats().pending, 0);
}

TEST_F(WorkerTest, AFailedItemIsRetriedAfter30SecondsAndLogged) {
  std::string id = store_->Enqueue("patient_call", "k", nullptr).value();
  worker_->Register("patient_call", [](const Item&) -> Result<> {
    return Fail(ErrorCode::Unavailable, "backend down");
  });
  worker_->RunTick();

  auto items = store_->ReadPendingByKind("patient_call", 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attempts, 1);
  // The fake clock has not moved since the pass, so the retry time can be compared exactly, to the
  // formatted string.
  EXPECT_EQ(items[0].nextRetryAt, util::FormatISO(clock_.Now() + seconds(30)));
  EXPECT_EQ(items[0].lastError, "backend down");
  // Parsing the whole log as one JSON value also shows that a single line was written; a second
  // one would make the parse throw.
  auto line = json::parse(LogOf("outboxworker.log"));
  EXPECT_EQ(line["level"], "warn");
  EXPECT_EQ(line["message"], "Outbox item failed");
  EXPECT_EQ(line["meta"], (json{{"id", id}, {"kind", "patient_call"}, {"error", "backend down"}}));
}

TEST_F(WorkerTest, AnUnknownKindIsDeadAfterItsEighthPass) {
  store_->Enqueue("mystery", "k", nullptr).value();
  // Each pass adds one attempt, and the hour that follows carries the clock past the wait for the
  // next one. If a pass came before the item was due again, the count would end below 8.
  for (int pass = 1; pass <= 8; ++pass) {
    worker_->RunTick();
    clock_.Advance(hours(1));
  }
  auto st = store_->Stats();
  EXPECT_EQ(st.dead, 1);
  EXPECT_EQ(st.deadLetters, 1);
  auto disk = OnDisk();
  EXPECT_EQ(disk["outbox"][0]["attempts"], 8);
  EXPECT_EQ(disk["outbox"][0]["lastError"], "unknown kind mystery");
  EXPECT_EQ(LogOf("outboxworker.log"), "") << "an unknown kind is not logged";
}

// A handler that returns success without calling MarkDelivered leaves its item pending and due.
// The clock stands still here, so the next pass gets the same item again, and no attempt is
// counted.
TEST_F(WorkerTest, AnUnsettledItemIsHandedOverAgainAndRegisterReplaces) {
  store_->Enqueue("ruecksatz", "k", nullptr).value();
  int first = 0, second = 0;
  // The comma expression counts the call and then returns an empty, successful Result.
  worker_->Register("ruecksatz", [&](const Item&) -> Result<> { return ++first, Result<>{}; });
  worker_->RunTick();
  worker_->RunTick();
  EXPECT_EQ(first, 2);
  // Registering the same kind again swaps the handler: first stays at 2 while second takes the
  // third pass.
  worker_->Register("ruecksatz", [&](const Item&) -> Result<> { return ++second, Result<>{}; });
  worker_->RunTick();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(store_->ReadPendingByKind("ruecksatz", 0)[0].attempts, 0);
}

TEST_F(WorkerTest, AThrowingHandlerCountsAsAFailureAndThePassGoesOn) {
  std::string bad = store_->Enqueue("throws", "a", nullptr).value();
  // The throwing item is made the older one, so it is handled first and the delivery of "ok" shows
  // that the pass went on after the exception.
  clock_.Advance(milliseconds(1));
  store_->Enqueue("ok", "b", nullptr).value();
  std::vector<std::string> seen;
  worker_->Register("throws", [](const Item&) -> Result<> { throw std::runtime_error("kaputt"); });
  worker_->Register("ok", Delivering(seen));
  worker_->RunTick();
  EXPECT_EQ(seen.size(), 1u);
  auto items = store_->ReadPendingByKind("throws", 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attempts, 1);
  EXPECT_EQ(items[0].lastError, "handler threw: kaputt");
  EXPECT_NE(LogOf("outboxworker.log").find(bad), std::string::npos);
}

TEST_F(WorkerTest, HandlersMayCallTheWorkerAndTheStore) {
  store_->Enqueue("patient_call", "k", nullptr).value();
  // Starts as true, so the false expected below can only have come from the RunTick call inside
  // the handler.
  bool nested = true;
  worker_->Register("patient_call", [&](const Item& it) -> Result<> {
    worker_->Kick();
    // A pass is already running on this very thread, so RunTick has to return false at once;
    // waiting for that pass to end would never finish.
    nested = worker_->RunTick();
    worker_->Register("other", [](const Item&) -> Result<> { return {}; });
    store_->Enqueue("other", "follow-up", nullptr).value();
    store_->MarkDelivered(it.id, it.idempotencyKey, it.kind);
    return {};
  });
  EXPECT_TRUE(worker_->RunTick());
  EXPECT_FALSE(nested);
  EXPECT_TRUE(store_->IsProcessed("k"));
  // The handler for "other" never settles its item, so one item is pending whether or not the
  // kicked pass has already handed it over.
  EXPECT_EQ(store_->ReadPendingByKind("other", 0).size(), 1u);
}

TEST_F(WorkerTest, TheProcessWideWorkerUsesTheDefaultStore) {
  // The kicked pass runs on another thread than the test, so seen needs a lock here.
  std::mutex mu;
  std::vector<std::string> seen;
  outbox::Register("setup_snapshot", [&](const Item& it) -> Result<> {
    std::lock_guard lk(mu);
    seen.push_back(it.id);
    store::Default().MarkDelivered(it.id, it.idempotencyKey, it.kind);
    return {};
  });
  std::string first = store::Default().Enqueue("setup_snapshot", "setup_snapshot:1", nullptr).value();
  outbox::RunTick();
  EXPECT_EQ(seen, std::vector<std::string>{first});
  // A kick alone delivers the next item, on the worker's own thread.
  std::string second = store::Default().Enqueue("setup_snapshot", "setup_snapshot:2", nullptr).value();
  outbox::Kick();
  // The handler appends to seen before it marks the item delivered, so once the key counts as
  // processed the vector already holds the second id.
  EXPECT_TRUE(Eventually([] { return store::Default().IsProcessed("setup_snapshot:2"); }));
  outbox::Stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{first, second}));
}

// A producer's kind stays on the start-up check's list until the process's
// worker has a handler for it.
TEST(KindDeclaration, NamedUntilTheProcessWorkerHandlesIt) {
  static const outbox::KindDeclaration kDeclared("declared_in_test");
  // Looks for the exact entry text, so other names on the list do not matter.
  auto listed = [] {
    auto names = wiring::Unconnected();
    return std::ranges::find(names, "outbox kind \"declared_in_test\"") != names.end();
  };
  EXPECT_TRUE(listed());
  // The handler stays registered with the process-wide worker after this test ends, so it captures
  // nothing.
  outbox::Register("declared_in_test", [](const Item&) -> Result<> { return {}; });
  EXPECT_FALSE(listed());
}

}  // namespace
}  // namespace orvo
