#pragma once
// A worker on its own store and fake clock, and a bounded wait for what
// background threads do.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "outbox/outbox.h"
#include "store_fixture.h"

namespace orvo::testing {

class WorkerFixture : public StoreFixture {
 protected:
  WorkerFixture() : store_(Open()), worker_(std::make_unique<outbox::Worker>(*store_, clock_)) {}

  // Polls cond for up to 10 s of real time; threads, not the clock, are awaited.
  static bool Eventually(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::unique_ptr<store::Store> store_;
  std::unique_ptr<outbox::Worker> worker_;
};

}  // namespace orvo::testing
