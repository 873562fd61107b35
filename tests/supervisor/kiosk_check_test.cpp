// checkKiosk through tick: heartbeat ages, the grace after a browser start,
// and the hourly limit of browser restarts with its single warning.

#include "watchdog_fixture.h"

namespace orvo::supervisor {
namespace {

using namespace std::chrono_literals;

TEST_F(WatchdogTest, FreshHeartbeatDoesNothing) {
  kiosk_ = KioskStatus{30, 500};
  auto w = make();
  w.tick();
  EXPECT_EQ(kioskFetches_, 1);
  EXPECT_EQ(edgeRestarts_, 0);
  EXPECT_EQ(w.consecutiveFailures(), 0);
  EXPECT_TRUE(logged("Watchdog failure").empty());
}

TEST_F(WatchdogTest, StaleHeartbeatRestartsEdgeOnceThenWaitsOutTheGrace) {
  kiosk_ = KioskStatus{95, 500};
  auto w = make();
  w.tick();
  EXPECT_EQ(edgeRestarts_, 1);
  EXPECT_EQ(onlyRecord("Kiosk heartbeat silent, restarting Edge"),
            R"(warn {"lastSeenSec":95,"uptimeSec":500})");

  clock_.Advance(119s);  // within 120 s of the restart
  w.tick();
  EXPECT_EQ(edgeRestarts_, 1);
  clock_.Advance(1s);
  w.tick();
  EXPECT_EQ(edgeRestarts_, 2);
}

TEST_F(WatchdogTest, HeartbeatJustBelowStaleAgeCounts) {
  kiosk_ = KioskStatus{89, 500};
  auto w = make();
  w.tick();
  EXPECT_EQ(edgeRestarts_, 0);
  kiosk_ = KioskStatus{90, 500};
  w.tick();
  EXPECT_EQ(edgeRestarts_, 1);
}

TEST_F(WatchdogTest, WithoutAnyHeartbeatTheAgentUptimeIsTheGrace) {
  kiosk_ = KioskStatus{std::nullopt, 60};
  auto w = make();
  w.tick();
  EXPECT_EQ(edgeRestarts_, 0);
  kiosk_ = KioskStatus{std::nullopt, 130};
  w.tick();
  EXPECT_EQ(edgeRestarts_, 1);
  EXPECT_EQ(onlyRecord("Kiosk heartbeat silent, restarting Edge"),
            R"(warn {"lastSeenSec":"never","uptimeSec":130})");
}

TEST_F(WatchdogTest, SevenSilentPeriodsInAnHourGiveSixRestartsAndOneWarning) {
  kiosk_ = KioskStatus{200, 5000};
  auto w = make();
  for (int i = 0; i < 7; ++i) {
    w.tick();
    clock_.Advance(121s);
  }
  EXPECT_EQ(edgeRestarts_, 6);
  EXPECT_EQ(onlyRecord("Kiosk heartbeat silent, Edge restart throttled"),
            R"(warn {"restartsLastHour":6})");

  // The same silent period: no second warning.
  for (int i = 0; i < 3; ++i) {
    w.tick();
    clock_.Advance(10s);
  }
  EXPECT_EQ(logged("Kiosk heartbeat silent, Edge restart throttled").size(), 1u);

  // A fresh heartbeat ends the period; the next silence warns again.
  kiosk_ = KioskStatus{3, 5000};
  w.tick();
  kiosk_ = KioskStatus{200, 5000};
  w.tick();
  EXPECT_EQ(logged("Kiosk heartbeat silent, Edge restart throttled").size(), 2u);
  EXPECT_EQ(edgeRestarts_, 6);

  // An hour after the first restart, one restart is allowed again.
  clock_.Advance(1h - 7 * 121s - 30s);
  w.tick();
  EXPECT_EQ(edgeRestarts_, 7);
}

TEST_F(WatchdogTest, UnreadableKioskStatusJudgesNothing) {
  kiosk_ = std::nullopt;
  auto w = make();
  w.tick();
  EXPECT_EQ(kioskFetches_, 1);
  EXPECT_EQ(edgeRestarts_, 0);
}

TEST_F(WatchdogTest, KioskIsJudgedOnlyWithHealthyAgentAndRunningEdge) {
  kiosk_ = KioskStatus{500, 5000};
  options_.testMode = true;
  healthy_ = false;
  auto w = make();
  w.tick();
  healthy_ = true;
  edge_ = false;
  w.tick();
  EXPECT_EQ(kioskFetches_, 0);
  EXPECT_EQ(edgeRestarts_, 0);
}

TEST_F(WatchdogTest, AStartOfEdgeByTheWatchdogAlsoGetsTheGrace) {
  edge_ = false;
  startRunsEdge_ = true;
  kiosk_ = KioskStatus{500, 5000};
  auto w = make();
  w.tick();  // starts Edge, pauses 5 s, recovers
  EXPECT_EQ(edgeStarts_, 1);
  clock_.Advance(100s);
  w.tick();
  EXPECT_EQ(edgeRestarts_, 0);
  clock_.Advance(20s);
  w.tick();
  EXPECT_EQ(edgeRestarts_, 1);
}

}  // namespace
}  // namespace orvo::supervisor
