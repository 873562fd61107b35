// tick on failures: the failure streak, service restarts with their back-off,
// starting a missing browser, and the reboot with its hourly budget.

#include "supervisor/reboot_state.h"
#include "watchdog_fixture.h"

namespace orvo::supervisor {
namespace {

using namespace std::chrono_literals;

TEST_F(WatchdogTest, AgentDownRestartsTheServiceAndAsksForARebootOnTheThirdTick) {
  healthy_ = false;
  auto w = make();
  w.tick();
  EXPECT_EQ(onlyRecord("Watchdog failure"),
            R"(warn {"count":1,"edge":true,"healthError":"HTTP 503 after 2ms","healthy":false})");
  EXPECT_EQ(serviceRestartTimes_.size(), 1u);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>{8s});
  EXPECT_EQ(healthChecks_, 2);  // the probe and the check after the restart

  clock_.Advance(10s);
  w.tick();
  EXPECT_EQ(reboots_, 0);
  clock_.Advance(10s);
  w.tick();
  EXPECT_EQ(serviceRestartTimes_.size(), 3u);
  EXPECT_EQ(reboots_, 1);
  EXPECT_EQ(w.consecutiveFailures(), 3);
  EXPECT_EQ(stateFile(), "{\n  \"rebootTimestamps\": [\n    \"" + formatRFC3339(clock_.Now()) + "\"\n  ]\n}");
}

TEST_F(WatchdogTest, AnEdgeOnlyFailureCarriesNoHealthError) {
  edge_ = false;
  auto w = make();
  w.tick();
  EXPECT_EQ(onlyRecord("Watchdog failure"), R"(warn {"count":1,"edge":false,"healthy":true})");
  EXPECT_TRUE(serviceRestartTimes_.empty());
  EXPECT_EQ(edgeStarts_, 1);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>{5s});
}

TEST_F(WatchdogTest, ThreeRebootsInTheLastHourThrottleTheNext) {
  healthy_ = false;
  auto now = clock_.Now();
  box_.dir.Write(options_.rebootStatePath.lexically_relative(box_.dir.path()),
                 R"({"rebootTimestamps": [")" + formatRFC3339(now - 50min) + R"(", ")" +
                     formatRFC3339(now - 20min) + R"(", ")" + formatRFC3339(now - 1min) + R"("]})");
  std::string before = stateFile();
  auto w = make();
  for (int i = 0; i < 4; ++i) {
    w.tick();
    clock_.Advance(10s);
  }
  EXPECT_EQ(reboots_, 0);
  auto throttled = logged("Reboot throttled");
  ASSERT_EQ(throttled.size(), 2u);  // ticks 3 and 4
  EXPECT_EQ(DumpJSON(throttled[0]["meta"]), R"({"reason":"OrvoLocal watchdog failure threshold reached"})");
  EXPECT_EQ(stateFile(), before);
}

TEST_F(WatchdogTest, TheRebootBudgetOutlivesTheWatchdogProcess) {
  // Each reboot ends the process; the next watchdog reads the state file.
  for (int i = 0; i < 3; ++i) {
    make().safeReboot("r");
    clock_.Advance(5min);
  }
  EXPECT_EQ(reboots_, 3);
  make().safeReboot("r");
  EXPECT_EQ(reboots_, 3);
  EXPECT_EQ(logged("Reboot throttled").size(), 1u);

  // An hour after the first, one more is allowed; the old one is dropped.
  clock_.Advance(1h - 15min);
  make().safeReboot("r");
  EXPECT_EQ(reboots_, 4);
  auto kept = readRebootState(options_.rebootStatePath, clock_.Now());
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(json::parse(stateFile())["rebootTimestamps"].size(), 3u);
}

TEST_F(WatchdogTest, AnUnparsableTimestampIsIgnoredAndDroppedAtTheNextWrite) {
  auto now = clock_.Now();
  std::string recent = formatRFC3339(now - 5min);
  box_.dir.Write(options_.rebootStatePath.lexically_relative(box_.dir.path()),
                 R"({"rebootTimestamps": ["yesterday", ")" + recent + R"(", ")" +
                     formatRFC3339(now - 2h) + R"(", "2025-02-30T10:00:00Z"]})");
  make().safeReboot("r");
  EXPECT_EQ(reboots_, 1);
  EXPECT_EQ(stateFile(), "{\n  \"rebootTimestamps\": [\n    \"" + recent + "\",\n    \"" +
                             formatRFC3339(now) + "\"\n  ]\n}");
}

TEST_F(WatchdogTest, AMissingOrUnreadableStateFileCountsAsNoReboots) {
  options_.maxRebootsPerHour = 1;
  make().safeReboot("r");
  EXPECT_EQ(reboots_, 1);
  box_.dir.Write(options_.rebootStatePath.lexically_relative(box_.dir.path()), "{not json");
  make().safeReboot("r");
  EXPECT_EQ(reboots_, 2);
  make().safeReboot("r");
  EXPECT_EQ(reboots_, 2);
}

// A full disk, a read-only file system, a missing folder that cannot be
// made: the reboot would come back to the same failure. The budget holds in
// memory, one reboot an hour, and every failed write is logged.
TEST_F(WatchdogTest, AnUnwritableRebootStateAllowsOneRebootAnHour) {
  box_.dir.Write("blocker", "a file where the state folder should be");
  options_.rebootStatePath = box_.dir / "blocker/.watchdog-reboot-state.json";
  healthy_ = false;
  auto w = make();
  int ticks = 0;
  for (auto until = clock_.SteadyNow() + 30min; clock_.SteadyNow() < until; ++ticks) {
    w.tick();
    clock_.Advance(10s);
  }
  EXPECT_EQ(reboots_, 1);
  auto failed = logged("Failed to write the reboot state");
  ASSERT_EQ(failed.size(), static_cast<size_t>(ticks - 2));  // every tick from the third on
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["meta"]["path"], options_.rebootStatePath.string());
  EXPECT_FALSE(failed[0]["meta"]["error"].get<std::string>().empty());
  EXPECT_EQ(logged("Reboot throttled").size(), static_cast<size_t>(ticks - 3));

  // An hour after the reboot request, the next one may go.
  clock_.Advance(31min);
  w.tick();
  EXPECT_EQ(reboots_, 2);
}

TEST_F(WatchdogTest, TestModeSuppressesTheRebootAndWritesNoState) {
  options_.testMode = true;
  healthy_ = false;
  auto w = make();
  for (int i = 0; i < 3; ++i) w.tick();
  EXPECT_EQ(reboots_, 0);
  EXPECT_EQ(onlyRecord("Test mode - reboot suppressed"),
            R"(warn {"reason":"OrvoLocal watchdog failure threshold reached"})");
  EXPECT_FALSE(std::filesystem::exists(options_.rebootStatePath));
}

TEST_F(WatchdogTest, ServiceRestartsBackOffAfterTheThirdOfAStreak) {
  options_.testMode = true;
  healthy_ = false;
  auto w = make();
  // A tick every 10 s for an hour; each restart adds its 8 s pause.
  for (auto until = clock_.SteadyNow() + 1h; clock_.SteadyNow() < until;) {
    w.tick();
    clock_.Advance(10s);
  }
  ASSERT_GE(serviceRestartTimes_.size(), 8u);
  auto gap = [&](size_t i) { return serviceRestartTimes_[i] - serviceRestartTimes_[i - 1]; };
  // The first three follow tick by tick (10 s apart plus the 8 s pause).
  EXPECT_EQ(gap(1), 18s);
  EXPECT_EQ(gap(2), 18s);
  const std::chrono::seconds wanted[] = {60s, 120s, 300s, 600s, 600s};
  for (size_t i = 0; i < std::size(wanted); ++i) {
    EXPECT_GE(gap(3 + i), wanted[i]) << "restart " << 4 + i;
    EXPECT_LT(gap(3 + i), wanted[i] + 18s) << "restart " << 4 + i;
  }
  auto retries = logged("Retrying service restart");
  ASSERT_EQ(retries.size(), serviceRestartTimes_.size() - 3);
  EXPECT_EQ(retries[0]["level"], "log");
  EXPECT_EQ(DumpJSON(retries[0]["meta"]), R"({"attempt":4})");

  // A healthy tick ends the streak: the next failure restarts at once.
  healthy_ = true;
  w.tick();
  EXPECT_EQ(w.consecutiveFailures(), 0);
  EXPECT_EQ(w.serviceRestarts(), 0);
  healthy_ = false;
  size_t before = serviceRestartTimes_.size();
  w.tick();
  EXPECT_EQ(serviceRestartTimes_.size(), before + 1);
}

TEST_F(WatchdogTest, WithNoFreeRestartsOnlyTheFirstGoesAtOnce) {
  options_.maxServiceRestarts = 0;
  options_.testMode = true;
  healthy_ = false;
  auto w = make();
  EXPECT_TRUE(w.serviceRestartDue());
  w.tick();
  EXPECT_EQ(serviceRestartTimes_.size(), 1u);
  EXPECT_EQ(logged("Retrying service restart").size(), 1u);
  // The second restart is the second beyond the limit: 120 s after the first.
  clock_.Advance(111s);  // 119 s after the restart
  EXPECT_FALSE(w.serviceRestartDue());
  clock_.Advance(1s);
  EXPECT_TRUE(w.serviceRestartDue());
}

TEST_F(WatchdogTest, ARecoveredServiceGetsItsMissingEdgeStarted) {
  healthy_ = false;
  edge_ = false;
  restartHeals_ = true;
  auto w = make();
  w.tick();
  EXPECT_EQ(serviceRestartTimes_.size(), 1u);
  EXPECT_EQ(edgeStarts_, 1);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>{8s});  // no second pause after the start
}

TEST_F(WatchdogTest, ARecoveredServiceWithEdgeRunningStartsNothing) {
  healthy_ = false;
  restartHeals_ = true;
  auto w = make();
  w.tick();
  EXPECT_EQ(edgeStarts_, 0);
  EXPECT_EQ(w.consecutiveFailures(), 1);  // cleared by the next healthy tick
  w.tick();
  EXPECT_EQ(w.consecutiveFailures(), 0);
}

TEST_F(WatchdogTest, AnEdgeThatWillNotStartEndsInARebootRequest) {
  edge_ = false;
  auto w = make();
  for (int i = 0; i < 3; ++i) w.tick();
  EXPECT_EQ(edgeStarts_, 3);
  EXPECT_TRUE(serviceRestartTimes_.empty());  // the agent is healthy
  EXPECT_EQ(reboots_, 1);
}

TEST_F(WatchdogTest, AnEdgeThatStartsEndsTheTickWithoutReboot) {
  edge_ = false;
  auto w = make();
  w.tick();
  w.tick();
  startRunsEdge_ = true;
  w.tick();
  EXPECT_EQ(reboots_, 0);
  EXPECT_EQ(w.consecutiveFailures(), 3);
}

TEST(RebootState, RFC3339) {
  using namespace std::chrono;
  Clock::time_point t = sys_days(2025y / March / 1) + 8h + 15min + 30s + 123ms;
  EXPECT_EQ(formatRFC3339(t), "2025-03-01T08:15:30Z");
  EXPECT_EQ(parseRFC3339("2025-03-01T08:15:30Z"), time_point_cast<Clock::duration>(floor<seconds>(t)));
  EXPECT_EQ(parseRFC3339("2025-03-01T08:15:30.123Z"), t);
  EXPECT_EQ(parseRFC3339("2025-03-01T09:15:30+01:00"), time_point_cast<Clock::duration>(floor<seconds>(t)));
  for (const char* bad : {"", "2025-03-01", "2025-03-01 08:15:30Z", "2025-02-29T08:15:30Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T08:15:30", "2025-03-01T08:15:30.Z",
                          "2025-03-01T08:15:30+0100", "2025-03-01T08:15:30Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvo::supervisor
