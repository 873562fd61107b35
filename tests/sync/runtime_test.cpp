// Starting, reloading and stopping the sync runtime: its checks, the folder
// access retry on the clock, the heartbeat and overlapping reloads.

#include "sync/runtime.h"

#include <gtest/gtest.h>

#include <future>

#include "fake_clock.h"
#include "wait.h"
#include "sync/status.h"
#include "sync_fixture.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace orvo::sync::testing;
using std::chrono::seconds;

const std::string kBeat = "POST /proxy/api/v1/client/heartbeat";

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : env(cloud.url("/proxy/")), st(env.dir / "store.json", clock) {
    AnswerEverySyncCall(cloud);
  }

  std::unique_ptr<Runtime> Make(std::string token = "tok") {
    RuntimeDeps deps;
    deps.outbox = OutboxTarget{&st, [] {}};
    deps.loadToken = [token] { return token; };
    return std::make_unique<Runtime>(clock, deps);
  }
  void Save(const Config& cfg) { ASSERT_TRUE(SaveConfig(cfg)); }

  // Advances the fake clock in small steps until done() holds; the fake time it took.
  template <class Done>
  Clock::duration AdvanceUntil(Done done, Clock::duration step = std::chrono::milliseconds(250)) {
    auto start = clock.Now();
    for (int i = 0; i < 4000 && !done(); ++i) {
      clock.Advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return clock.Now() - start;
  }

  FakeCloud cloud;
  SyncEnv env;
  orvo::testing::FakeClock clock;
  store::Store st;
};

TEST_F(RuntimeTest, DisabledAndNotEnrolledDoNotStart) {
  Config cfg = env.FolderConfig();
  cfg.Enabled = false;
  Save(cfg);
  auto rt = Make();
  rt->Start({});
  EXPECT_EQ(PublicRuntimeStatus(), (RuntimeStatus{false, "disabled", {}}));

  cfg.Enabled = true;
  Save(cfg);
  auto noCert = Make("");
  noCert->Start({});
  EXPECT_EQ(PublicRuntimeStatus(), (RuntimeStatus{false, "no_certificate", {}}));
  EXPECT_FALSE(fs::exists(env.dir / "gdt"));
  EXPECT_FALSE(fs::exists(env.dir / "watch"));
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(RuntimeTest, UnreachableFoldersFailAfterThreeAttemptsTenSecondsApart) {
  env.dir.Write("share", "a file where the share should be");
  Config cfg = env.FolderConfig();
  cfg.GdtFolder = (env.dir / "share/gdt").string();
  Save(cfg);
  auto rt = Make();
  std::atomic<bool> done = false;
  auto begin = clock.Now();
  std::jthread t([&] {
    rt->Start({});
    done = true;
  });
  // Two pauses between the three checks, each on the clock.
  for (int pause = 1; pause < kFolderCheckAttempts; ++pause) {
    EXPECT_TRUE(clock.WaitForSleepers(1));
    EXPECT_FALSE(done);
    clock.Advance(kFolderCheckPause);
  }
  t.join();
  EXPECT_EQ(clock.Now() - begin, seconds(10));
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(PublicRuntimeStatus(),
            (RuntimeStatus{false, "folders_unreachable", {(env.dir / "share/gdt").string()}}));
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(RuntimeTest, ShutdownDuringTheFolderCheckEndsTheStart) {
  env.dir.Write("share", "file");
  Config cfg = env.FolderConfig();
  cfg.WatchFolder = (env.dir / "share/w").string();
  Save(cfg);
  auto rt = Make();
  std::stop_source shutdown;
  auto start = std::async(std::launch::async, [&] { rt->Start(shutdown.get_token()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));  // waiting between two folder checks
  shutdown.request_stop();
  bool ended = start.wait_for(seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the start did not see the shutdown";
  // A start that missed the signal is walked through its attempts, so the
  // test fails instead of hanging.
  for (int i = 0; i < 10 && start.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    clock.Advance(seconds(10));
  EXPECT_EQ(PublicRuntimeStatus().Reason, "stopped");
}

TEST_F(RuntimeTest, RunningSendsAHeartbeatAtOnceThenEvery300Seconds) {
  fs::create_directories(env.dir / "home");
  env.dir.Write("home/version.json", R"({"version":"1.2.3"})");
  Save(env.FolderConfig());
  st.Enqueue("x", "k", ordered_json::object()).value();
  auto rt = Make();
  rt->Start({});
  EXPECT_EQ(PublicRuntimeStatus(), (RuntimeStatus{true, "", {}}));
  ASSERT_TRUE(cloud.WaitForRequests(kBeat, 1));

  json body = json::parse(cloud.Requests(kBeat)[0].body);
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_EQ(body["syncEnabled"], true);
  EXPECT_EQ(body["setupCompleted"], false);
  EXPECT_EQ(body["outbox"], (json{{"pending", 1}, {"dead", 0}, {"deadLetter", 0}}));
  EXPECT_EQ(body["ts"], util::NowISO(clock));

  // The watcher and the heartbeat loop have both seen 299 s pass.
  clock.Advance(seconds(299));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(cloud.Requests(kBeat).size(), 1u);
  clock.Advance(seconds(1));
  EXPECT_TRUE(cloud.WaitForRequests(kBeat, 2));

  rt->Stop();  // joins the watcher; the heartbeat task may still finish its beat
  EXPECT_EQ(PublicRuntimeStatus(), (RuntimeStatus{false, "stopped", {}}));
  ASSERT_TRUE(orvo::testing::Eventually([&] { return rt->FinishingBeats() == 0; }));
  EXPECT_EQ(clock.Sleepers(), 0u);
  clock.Advance(seconds(600));
  EXPECT_EQ(cloud.Requests(kBeat).size(), 2u);
}

TEST_F(RuntimeTest, WatcherOfTheRunningGenerationHandsFilesOver) {
  env.dir.Write("gdt/Zimmer1.gdt", PatientCallLatin());
  Save(env.FolderConfig());
  auto rt = Make();
  rt->Start({});
  AdvanceUntil([&] { return !st.ReadPendingByKind("patient_call", 0).empty(); });
  EXPECT_EQ(st.ReadPendingByKind("patient_call", 0).size(), 1u);
}

TEST_F(RuntimeTest, ShutdownSignalEndsTheGeneration) {
  Save(env.FolderConfig());
  auto rt = Make();
  std::stop_source shutdown;
  rt->Start(shutdown.get_token());
  ASSERT_TRUE(cloud.WaitForRequests(kBeat, 1));
  shutdown.request_stop();
  // Both loops leave the clock for good once they see the stop.
  ASSERT_TRUE(orvo::testing::Eventually([&] { return clock.Sleepers() == 0; }));
  clock.Advance(seconds(301));
  EXPECT_EQ(cloud.Requests(kBeat).size(), 1u);
}

TEST_F(RuntimeTest, OverlappingReloadsLeaveOneGeneration) {
  Save(env.FolderConfig());
  auto rt = Make();
  rt->Start({});
  {
    std::vector<std::jthread> reloads;
    for (int i = 0; i < 8; ++i) reloads.emplace_back([&] { rt->Reload(); });
  }
  // A generation beats at its start (unless it was stopped first); after the
  // reloads only one may still be running and beating.
  ASSERT_TRUE(cloud.WaitForRequests(kBeat, 1));
  ASSERT_TRUE(clock.WaitForSleepers(2));  // the survivor's watcher and heartbeat
  // A stopped generation may still be sending its start beat; let it land.
  ASSERT_TRUE(orvo::testing::Eventually([&] { return rt->FinishingBeats() == 0; }));
  size_t before = cloud.Requests(kBeat).size();
  clock.Advance(kHeartbeatEvery);
  ASSERT_TRUE(cloud.WaitForRequests(kBeat, before + 1));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(clock.Sleepers(), 2u);
  EXPECT_EQ(cloud.Requests(kBeat).size(), before + 1);
  EXPECT_TRUE(PublicRuntimeStatus().Running);
}

TEST(FolderProbe, WritableFoldersAndTheProbeFile) {
  TempDir tmp;
  EXPECT_TRUE(folderWritable((tmp / "new/deep").string()));
  EXPECT_TRUE(fs::is_directory(tmp / "new/deep"));
  EXPECT_TRUE(fs::is_empty(tmp / "new/deep")) << "the probe file is removed";
  tmp.Write("file", "x");
  EXPECT_FALSE(folderWritable((tmp / "file").string()));
  EXPECT_FALSE(folderWritable((tmp / "file/sub").string()));
  EXPECT_FALSE(probeWriteDetail((tmp / "missing").string()).has_value());
}

}  // namespace
}  // namespace orvo::sync
