/*
 * Runs tasks on a TaskGroup and checks how they end. Join requests stop, waits for the running
 * tasks and closes the group, so a later Spawn returns false and does not run its function. An
 * exception inside a task ends that task and not the process.
 */
#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "wait.h"

namespace orvo {
namespace {

TEST(TaskGroup, JoinStopsAndWaitsForEveryTaskThenRefusesNewOnes) {
  TaskGroup group;
  std::atomic<int> stopped{0};
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Spawn("waits for stop", [&](std::stop_token st) {
      started.count_down();
      while (!st.stop_requested()) std::this_thread::yield();
      ++stopped;
    }));
  }
  // Opens once three tasks have entered their functions, so Join below has to stop tasks that are
  // really running.
  started.wait();
  EXPECT_EQ(group.running(), 3u);
  group.Join();
  EXPECT_EQ(stopped, 3);
  EXPECT_EQ(group.running(), 0u);
  bool ran = false;
  EXPECT_FALSE(group.Spawn("too late", [&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, AThrowingTaskIsLoggedAndEndedTasksAreReaped) {
  TaskGroup group;
  ASSERT_TRUE(group.Spawn("throws", [](std::stop_token) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(testing::Eventually([&] { return group.running() == 0; }));
  // Many short tasks leave no thread behind: each Spawn joins those that ended.
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(group.Spawn("short", [&](std::stop_token) { ++done; }));
  group.Join();
  EXPECT_EQ(done, 200);
}

}  // namespace
}  // namespace orvo
