#pragma once
// A terminal-error queue on a store in the test's folder and a fake clock;
// kicks are counted, not run.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/json.h"
#include "fake_clock.h"
#include "fixture.h"
#include "store/store.h"
#include "t2med/terminal_error.h"

namespace orvo::t2med::testing {

class QueueTest : public T2medTest {
 protected:
  // The payloads of the pending reports, oldest first.
  std::vector<ordered_json> Queued() {
    std::vector<ordered_json> out;
    for (const auto& item : store_.ReadPendingByKind(kKindT2medError, 0))
      out.push_back(item.payload);
    return out;
  }

  orvo::testing::FakeClock clock_;
  store::Store store_{dir / "store.json", clock_};
  std::atomic<int> kicks_{0};
  TerminalErrorQueue queue_{clock_, &store_, [this] { ++kicks_; }};
};

}  // namespace orvo::t2med::testing
