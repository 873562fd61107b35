// The worker across threads: the periodic task, kicks during a pass, and
// producers on many threads racing the timer: one pass at a time, every item
// handled once.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "worker_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono;
using store::Item;

class WorkerConcurrencyTest : public testing::WorkerFixture {};

TEST_F(WorkerConcurrencyTest, ProducersKicksAndTimerNeverOverlapPasses) {
  constexpr int kProducers = 4;
  constexpr int kItemsEach = 15;  // every change is an fsynced write: keep it small
  std::atomic<int> inFlight{0}, overlaps{0};
  std::mutex mu;
  std::map<std::string, int> handled;
  worker_->Register("patient_call", [&](const Item& it) -> Result<> {
    if (inFlight.fetch_add(1) != 0) overlaps++;
    {
      std::lock_guard lk(mu);
      handled[it.idempotencyKey]++;
    }
    // Settling from inside the handler takes the store lock on the pass's thread.
    store_->MarkDelivered(it.id, it.idempotencyKey, it.kind);
    inFlight.fetch_sub(1);
    return {};
  });

  std::stop_source shutdown;
  worker_->Start(shutdown.get_token(), seconds(15));
  {
    std::jthread ticker([&](std::stop_token st) {
      while (!st.stop_requested()) {
        clock_.Advance(seconds(15));
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kItemsEach; ++i) {
          store_
              ->Enqueue("patient_call", "p" + std::to_string(p) + "-" + std::to_string(i),
                        {{"i", i}})
              .value();
          worker_->Kick();
          if (i % 4 == 0) worker_->RunTick();
        }
      });
    }
    producers.clear();  // joins
    ASSERT_TRUE(Eventually([&] { return store_->Stats().pending == 0; }));
  }
  shutdown.request_stop();

  EXPECT_EQ(overlaps, 0);
  std::lock_guard lk(mu);
  EXPECT_EQ(handled.size(), static_cast<std::size_t>(kProducers * kItemsEach));
  for (const auto& [key, n] : handled) {
    EXPECT_EQ(n, 1) << key << " handled more than once";
    EXPECT_TRUE(store_->IsProcessed(key));
  }
}

TEST_F(WorkerConcurrencyTest, StartRunsAPassAtOnceThenEvery15SecondsUntilShutdown) {
  store_->Enqueue("patient_call", "k", nullptr).value();
  std::atomic<int> passes{0};
  worker_->Register("patient_call", [&](const Item&) -> Result<> { return ++passes, Result<>{}; });
  std::stop_source shutdown;
  worker_->Start(shutdown.get_token(), Clock::duration::zero());
  ASSERT_TRUE(Eventually([&] { return passes == 1; }));
  // The loop has set its next deadline once it sleeps on the clock.
  ASSERT_TRUE(clock_.WaitForSleepers(1));

  clock_.Advance(milliseconds(14'999));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(passes, 1) << "no pass before the interval";
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return passes == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(15));
  ASSERT_TRUE(Eventually([&] { return passes == 3; }));

  shutdown.request_stop();
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 0; }));
  clock_.Advance(seconds(60));
  worker_->Stop();  // joins the loop, which saw the stop
  EXPECT_EQ(passes, 3) << "no pass after shutdown";

  std::string log = LogOf("outboxworker.log");
  EXPECT_NE(
      log.find(R"("level":"log","message":"Outbox worker started","meta":{"intervalMs":15000})"),
      std::string::npos)
      << log;
}

// The periodic passes keep their interval on the steady clock: a wall clock
// set back an hour does not stop them for an hour, one set forward does not
// run them early.
TEST_F(WorkerConcurrencyTest, PassesKeepTheirIntervalWhenTheWallClockSteps) {
  store_->Enqueue("patient_call", "k", nullptr).value();
  std::atomic<int> passes{0};
  worker_->Register("patient_call", [&](const Item&) -> Result<> { return ++passes, Result<>{}; });
  std::stop_source shutdown;
  worker_->Start(shutdown.get_token(), seconds(15));
  ASSERT_TRUE(Eventually([&] { return passes == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));

  clock_.Set(clock_.Now() + hours(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(passes, 1) << "a step forward runs no pass";
  clock_.Set(clock_.Now() - hours(2));
  clock_.Advance(seconds(15));
  ASSERT_TRUE(Eventually([&] { return passes == 2; })) << "a step back stops no pass";
  shutdown.request_stop();
  worker_->Stop();
}

TEST_F(WorkerConcurrencyTest, AKickDuringARunningPassRunsOneMorePassAfterIt) {
  store_->Enqueue("patient_call", "k", nullptr).value();
  std::atomic<int> calls{0};
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  worker_->Register("patient_call", [&](const Item&) -> Result<> {
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
    return {};
  });
  worker_->Kick();
  entered.get_future().wait();

  // An item queued after the running pass claimed its items, and its kick.
  worker_->Kick();
  worker_->Kick();
  EXPECT_FALSE(worker_->RunTick()) << "a pass is running";
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return calls == 2; })) << "one more pass, without a timer";
  ASSERT_TRUE(Eventually([&] { return worker_->RunTick(); }));
  EXPECT_EQ(calls, 3) << "kicks during a pass add one pass, not one each";

  worker_->Kick();
  ASSERT_TRUE(Eventually([&] { return calls == 4; }));
}

}  // namespace
}  // namespace orvo
