#pragma once
// A store on a file in a fresh folder, a fake clock that also dates the log
// records, and the log folder redirected into the test's own folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/json.h"
#include "core/logx.h"
#include "fake_clock.h"
#include "store/store.h"
#include "sandbox.h"
#include "temp_dir.h"

namespace orvo::testing {

class StoreFixture : public ::testing::Test, public SandboxEnv {
 protected:
  StoreFixture() { logx::SetClockForTesting(&clock_); }
  ~StoreFixture() override { logx::SetClockForTesting(nullptr); }

  std::filesystem::path File() const { return dir / "orvo-local-store.json"; }
  std::unique_ptr<store::Store> Open() { return std::make_unique<store::Store>(File(), clock_); }
  ordered_json OnDisk() const { return ordered_json::parse(Slurp(File())); }
  // The log of one scope for the fake clock's day (2025-03-01).
  std::string LogOf(const std::string& file) const {
    return Slurp(Home() / "logs/2025-03-01" / file);
  }

  FakeClock clock_;  // 2025-03-01T08:15:30.000Z
};

}  // namespace orvo::testing
