// The watchdog's loop: the start wait, the check interval, dropped ticks and
// the end on the shutdown signal, all on the fake clock.

#include <thread>

#include "watchdog_fixture.h"

namespace orvo::supervisor {
namespace {

using namespace std::chrono_literals;

// The watchdog's loop on a thread of its own, stopped and joined at the end.
class Running {
 public:
  explicit Running(Watchdog& w) : thread_([&w, this] { w.Run(stop_.get_token()); }) {}
  ~Running() { Stop(); }
  void Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::stop_source stop_;
  std::thread thread_;
};

// Lets d pass and waits until the loop has done what falls due and sleeps
// again; returns the health checks so far.
int settle(testing::FakeClock& clock, Clock::duration d, const std::atomic<int>& checks) {
  clock.Advance(d);
  EXPECT_TRUE(clock.WaitForSleepers(1));
  return checks;
}

TEST_F(WatchdogTest, RunWaitsFifteenSecondsThenTicksEveryIntervalUntilStopped) {
  auto w = make();
  Running loop(w);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(logged("Orvo Local watchdog started").size(), 1u);
  EXPECT_EQ(settle(clock_, 14s, healthChecks_), 0);
  EXPECT_EQ(settle(clock_, 1s, healthChecks_), 1);
  EXPECT_EQ(settle(clock_, 9s, healthChecks_), 1);
  EXPECT_EQ(settle(clock_, 1s, healthChecks_), 2);
  loop.Stop();
  EXPECT_EQ(healthChecks_, 2);
}

TEST_F(WatchdogTest, RunDropsTheTicksMissedWhileATickRan) {
  // An unhealthy agent with Edge running: each tick restarts the service and
  // pauses 8 s; with a 5 s interval the tick due at 20 s is dropped.
  options_.checkInterval = 5s;
  options_.testMode = true;
  healthy_ = false;
  auto w = make();
  Running loop(w);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  auto start = clock_.SteadyNow();
  EXPECT_EQ(settle(clock_, 15s, healthChecks_), 2);  // the probe and the check after the restart
  EXPECT_EQ(clock_.SteadyNow() - start, 23s);
  EXPECT_EQ(settle(clock_, 1s, healthChecks_), 2);
  EXPECT_EQ(settle(clock_, 1s, healthChecks_), 4);  // at 25 s
  loop.Stop();
  EXPECT_EQ(serviceRestartTimes_.size(), 2u);
}

TEST_F(WatchdogTest, RunEndsDuringTheStartWait) {
  auto w = make();
  Running loop(w);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  loop.Stop();
  EXPECT_EQ(healthChecks_, 0);
}

}  // namespace
}  // namespace orvo::supervisor
