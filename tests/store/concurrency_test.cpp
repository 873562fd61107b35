// Many threads on one store: every operation is serialised, idempotent
// enqueues agree on one id, and the file always matches memory.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "store_fixture.h"

namespace orvo {
namespace {

class StoreConcurrencyTest : public testing::StoreFixture {};

TEST_F(StoreConcurrencyTest, ProducersAndConsumersOnManyThreads) {
  auto s = Open();
  // Small counts: every change is an fsynced write.
  constexpr int kThreads = 6;
  constexpr int kShared = 10;
  constexpr int kOwn = 20;
  std::mutex mu;
  std::map<std::string, std::set<std::string>> idsByKey;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kShared + kOwn; ++i) {
          std::string key = i < kShared ? "shared-" + std::to_string(i)
                                        : "own-" + std::to_string(t) + "-" + std::to_string(i);
          std::string id = s->Enqueue("patient_call", key, {{"t", t}}).value();
          {
            std::lock_guard lk(mu);
            idsByKey[key].insert(id);
          }
          // Consumers on the same threads: read, fail and settle own items.
          if (i >= kShared && i % 3 == 0) s->MarkRetry(id, "busy");
          if (i >= kShared && i % 5 == 0) s->MarkDelivered(id, key, "patient_call");
          if (i % 7 == 0) (void)s->ClaimPending(10);
          (void)s->Stats();
          (void)s->IsProcessed(key);
        }
      });
    }
  }
  for (const auto& [key, ids] : idsByKey) EXPECT_EQ(ids.size(), 1u) << key;

  int delivered = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = kShared; i < kShared + kOwn; ++i)
      if (i % 5 == 0) ++delivered;
  auto st = s->Stats();
  EXPECT_EQ(st.pending, kShared + kThreads * kOwn - delivered);

  // The file holds exactly what memory holds.
  auto fromFile = Open();
  EXPECT_EQ(fromFile->ClaimPending(0), s->ClaimPending(0));
  EXPECT_EQ(fromFile->ReadPendingByKind("patient_call", 0),
            s->ReadPendingByKind("patient_call", 0));
  EXPECT_TRUE(fromFile->IsProcessed("own-0-15"));
}

}  // namespace
}  // namespace orvo
