#pragma once
// A worker on its own store and fake clock, and a bounded wait for what
// background threads do.

#include <chrono>
#include <functional>
#include <memory>

#include "outbox/outbox.h"
#include "store_fixture.h"
#include "wait.h"

namespace orvo::testing {

class WorkerFixture : public StoreFixture {
 protected:
  WorkerFixture() : store_(Open()), worker_(std::make_unique<outbox::Worker>(*store_, clock_)) {}

  // Threads, not the clock, are awaited: up to 10 s of real time.
  static bool Eventually(const std::function<bool()>& cond) {
    return testing::Eventually(cond, std::chrono::seconds(10));
  }

  std::unique_ptr<store::Store> store_;
  std::unique_ptr<outbox::Worker> worker_;
};

}  // namespace orvo::testing
