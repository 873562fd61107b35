#include "cloud/identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/cert.h"
#include "cloud_sandbox.h"
#include "sync/config.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::CloudSandbox;
using testing::Slurp;

constexpr const char* kPurgedSyncConfig = R"({
  "enabled": false,
  "setup_completed": false,
  "gdt_folder": "./gdt",
  "watch_folder": "./watch",
  "processed_folder": "./processed",
  "outbound_folder": "",
  "outbound_processed_folder": "",
  "abrechnung_folder": "",
  "upload_enabled": true,
  "t2med_sync_enabled": false
})";

TEST(Purge, RunsItsStepsInOrder) {
  CloudSandbox box;
  ASSERT_TRUE(cert::SaveToken("tok"));
  sync::Config set;
  set.SetupCompleted = true;
  set.AbrechnungFolder = "/srv/abrechnung";
  set.T2medSyncEnabled = true;
  ASSERT_TRUE(sync::SaveConfig(set));

  std::vector<std::string> seen;
  identity::SetPurgeHooks({
      .deleteT2medConfig =
          [&] {
            seen.push_back(std::string("t2med: token ") +
                           (cert::LoadToken().empty() ? "gone" : "there") + ", sync setup " +
                           (sync::LoadConfig().SetupCompleted ? "on" : "off"));
          },
      .clearSmbMapping =
          [&] {
            seen.push_back(std::string("smb: token ") +
                           (cert::LoadToken().empty() ? "gone" : "there") + ", sync setup " +
                           (sync::LoadConfig().SetupCompleted ? "on" : "off"));
          },
  });
  identity::Purge();
  identity::SetPurgeHooks({});

  EXPECT_EQ(seen, (std::vector<std::string>{"t2med: token there, sync setup on",
                                            "smb: token gone, sync setup off"}));
  EXPECT_FALSE(fs::exists(box.tokenFile()));
  EXPECT_EQ(Slurp(box.SyncConfigFile()), kPurgedSyncConfig);
  std::string log = box.Log("terminalidentitypurge.log");
  EXPECT_NE(
      log.find("\"level\":\"log\",\"message\":\"Terminal identity and setup state cleared.\""),
      std::string::npos)
      << log;

  // Again, with nothing left to clear and no hooks: the same end state.
  identity::Purge();
  EXPECT_EQ(Slurp(box.SyncConfigFile()), kPurgedSyncConfig);
}

TEST(Purge, AFailingConfigWriteDoesNotStopTheLaterSteps) {
  CloudSandbox box;
  ASSERT_TRUE(cert::SaveToken("tok"));
  box.dir.Write("blocker", "x");
  box.env.Set("ORVO_SYNC_CONFIG_PATH", (box.dir / "blocker" / "config.json").string());
  bool smbCleared = false;
  identity::SetPurgeHooks({.clearSmbMapping = [&] { smbCleared = true; }});
  identity::Purge();
  identity::SetPurgeHooks({});
  EXPECT_TRUE(smbCleared);
  EXPECT_EQ(cert::LoadToken(), "");
  EXPECT_NE(box.Log("terminalidentitypurge.log").find("Terminal identity and setup state cleared."),
            std::string::npos);
}

}  // namespace
}  // namespace orvo
