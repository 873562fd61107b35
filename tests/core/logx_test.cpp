#include "core/logx.h"

#include <gtest/gtest.h>

#include "env_guard.h"
#include "fake_clock.h"
#include "temp_dir.h"

namespace orvo {
namespace {

using namespace std::chrono;
using testing::Slurp;

class LogxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ORVO_HOME", home_.path().string());
    logx::SetClockForTesting(&clock_);
  }
  void TearDown() override { logx::SetClockForTesting(nullptr); }

  testing::TempDir home_;
  testing::EnvGuard env_;
  testing::FakeClock clock_{Clock::time_point(seconds(1740873599) + milliseconds(999))};  // 2025-03-01T23:59:59.999Z
};

TEST_F(LogxTest, FileNamesFollowTheScope) {
  EXPECT_EQ(logx::FileNameForScope("orvo-sync"), "orvo-sync.log");
  EXPECT_EQ(logx::FileNameForScope("outboxWorker"), "outboxworker.log");
  EXPECT_EQ(logx::FileNameForScope("Proxy"), "proxy.log");
  EXPECT_EQ(logx::FileNameForScope("a b.c"), "a_b_c.log");
}

TEST_F(LogxTest, RecordsSplitAtUtcMidnightAndCarryMetaOnlyWhenGiven) {
  logx::Logger log("store");
  log.Info("before <midnight>", logx::Meta::object());
  clock_.Advance(milliseconds(1));
  log.Warn("after", logx::Meta{{"n", 1}});
  log.Info("plain");
  EXPECT_EQ(Slurp(home_ / "logs/2025-03-01/store.log"),
            R"({"level":"log","message":"before \u003cmidnight\u003e","meta":{},"scope":"store","timestamp":"2025-03-01T23:59:59.999Z"})"
            "\n");
  EXPECT_EQ(Slurp(home_ / "logs/2025-03-02/store.log"),
            R"({"level":"warn","message":"after","meta":{"n":1},"scope":"store","timestamp":"2025-03-02T00:00:00.000Z"})"
            "\n"
            R"({"level":"log","message":"plain","scope":"store","timestamp":"2025-03-02T00:00:00.000Z"})"
            "\n");
}

TEST_F(LogxTest, ConsoleLines) {
  logx::Logger log("store");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  log.Warn("Corrupt", logx::Meta{{"b", "x"}, {"a", 2}});
  log.Info("hello");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[store] hello\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[store] Corrupt [a:2 b:x]\n");
}

}  // namespace
}  // namespace orvo
