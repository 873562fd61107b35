// Loading and saving the sync configuration file.

#include "sync/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "env_guard.h"
#include "file_size_limit.h"
#include "temp_dir.h"

namespace orvo::sync {
namespace {

using orvo::testing::Slurp;

// No step here creates the Orvo-Sync folder, so the save tests also need SaveConfig to make the
// missing parent folder before it writes.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("ORVO_SYNC_CONFIG_PATH", path_.string()); }

  orvo::testing::TempDir dir_;
  orvo::testing::EnvGuard env_;
  // Has to stay below dir_: members are initialised in the order of declaration, and this
  // initialiser reads dir_.
  std::filesystem::path path_ = dir_ / "Orvo-Sync" / "config.json";
};

TEST_F(ConfigTest, NoFileGivesTheDefaults) {
  Config cfg = LoadConfig();
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_TRUE(cfg.UploadEnabled);
  EXPECT_FALSE(cfg.SetupCompleted);
  EXPECT_FALSE(cfg.T2medSyncEnabled);
  EXPECT_EQ(cfg.GdtFolder, "./gdt");
  EXPECT_EQ(cfg.WatchFolder, "./watch");
  EXPECT_EQ(cfg.ProcessedFolder, "./processed");
  EXPECT_EQ(cfg.OutboundFolder, "");
  EXPECT_EQ(cfg.OutboundProcessedFolder, "");
  EXPECT_EQ(cfg.AbrechnungFolder, "");
}

// A missing or non-boolean "enabled" takes over the value of "upload_enabled": with {"enabled":
// "yes", "upload_enabled": false} both end up false. A number is no boolean, so "upload_enabled":
// 0 leaves both at true. An empty string is still a string and replaces "./gdt", while 42 and null
// do not. Text that is no complete JSON object gives the defaults.
TEST_F(ConfigTest, LoadRuleTakesOnlyValuesOfTheRightType) {
  struct Case {
    const char* file;
    bool enabled, upload;
    std::string gdt;
  } cases[] = {
      {R"({"upload_enabled": false})", false, false, "./gdt"},
      {R"({"enabled": false, "upload_enabled": true})", false, true, "./gdt"},
      {R"({"enabled": "yes", "upload_enabled": false})", false, false, "./gdt"},
      {R"({"enabled": true, "upload_enabled": false})", true, false, "./gdt"},
      {R"({"gdt_folder": 42})", true, true, "./gdt"},
      {R"({"gdt_folder": ""})", true, true, ""},
      {R"({"gdt_folder": null, "upload_enabled": 0})", true, true, "./gdt"},
      {R"(["gdt_folder", "x"])", true, true, "./gdt"},
      {R"({"gdt_folder": "x")", true, true, "./gdt"},  // cut off
      {"", true, true, "./gdt"},
  };
  for (const auto& c : cases) {
    dir_.Write("Orvo-Sync/config.json", c.file);
    Config cfg = LoadConfig();
    EXPECT_EQ(cfg.Enabled, c.enabled) << c.file;
    EXPECT_EQ(cfg.UploadEnabled, c.upload) << c.file;
    EXPECT_EQ(cfg.GdtFolder, c.gdt) << c.file;
  }
}

TEST_F(ConfigTest, SaveWritesTheFixedLayoutAndLoadsBack) {
  Config cfg;
  cfg.Enabled = false;
  cfg.SetupCompleted = true;
  cfg.GdtFolder = "\\\\srv\\praxis\\gdt";
  cfg.OutboundFolder = "D:/T2med/<aus>";
  cfg.AbrechnungFolder = "Ärzte";
  cfg.T2medSyncEnabled = true;
  ASSERT_TRUE(SaveConfig(cfg).has_value());
  EXPECT_EQ(Slurp(path_),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"setup_completed\": true,\n"
            "  \"gdt_folder\": \"\\\\\\\\srv\\\\praxis\\\\gdt\",\n"
            "  \"watch_folder\": \"./watch\",\n"
            "  \"processed_folder\": \"./processed\",\n"
            "  \"outbound_folder\": \"D:/T2med/\\u003caus\\u003e\",\n"
            "  \"outbound_processed_folder\": \"\",\n"
            "  \"abrechnung_folder\": \"Ärzte\",\n"
            "  \"upload_enabled\": true,\n"
            "  \"t2med_sync_enabled\": true\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(LoadConfig(), cfg);
}

TEST_F(ConfigTest, FailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(SaveConfig(Config{}).has_value());
  std::string before = Slurp(path_);
  Config changed;
  changed.GdtFolder = "elsewhere";
  Result<> saved;
  {
    // The limit is scoped to this block so that it is lifted before the file is read back; saved
    // is declared outside to outlive it. Sixteen bytes are fewer than the JSON text needs.
    orvo::testing::FileSizeLimit full(16);  // the write fails as on a full disk
    saved = SaveConfig(changed);
  }
  EXPECT_FALSE(saved.has_value());
  EXPECT_EQ(Slurp(path_), before);
}

}  // namespace
}  // namespace orvo::sync
