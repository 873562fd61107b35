// Derived folders, conflicts, validation and watch resolution.

#include "sync/folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/util.h"
#include "env_guard.h"
#include "sync/paths.h"
#include "temp_dir.h"

namespace orvo::sync {
namespace {

// Checks how the configured sync folders turn into the paths the agent works with. The table tests
// pass a Config or a plain path straight to the resolving, comparing and validating functions and
// compare the returned strings. The later fixtures add process-wide state: a replaced drive
// lookup, and an ORVO_HOME that points into a temporary directory. The watch tests run the whole
// chain, in which a folder is resolved, compared with the other folders and returned either with
// its archive or switched off with a log line.
const std::string kNetzlaufwerk =
    "Netzlaufwerksbuchstaben (z.B. Z:\\) sind im Hintergrunddienst nicht verfuegbar. Bitte "
    "UNC-Pfad verwenden (\\\\server\\freigabe\\ordner).";

// Read at run time because relative folders are anchored at the working directory, so the expected
// value depends on where the tests are started.
std::string Cwd() {
  return std::filesystem::current_path().string();
}

// An explicit processed folder wins once trimmed. Otherwise a last element of Inbox or inbox is
// replaced by archiv, and other names get the suffix -processed. The bare "inbox" row stays the
// relative "archiv", while "out" is anchored at the working directory. A blank outbound folder
// yields no processed folder.
TEST(DerivedFolders, OutboundProcessedFolder) {
  struct Case {
    std::string outbound, processed, want;
  } cases[] = {
      {"\\\\srv\\t2\\out\\Inbox\\", "", "\\\\srv\\t2\\out\\archiv"},
      {"D:\\gdt\\aus", "", "D:\\gdt\\aus-processed"},
      {" D:/gdt/aus/ ", "", "D:\\gdt\\aus-processed"},
      {"\\gdt-out", "", "/gdt-out-processed"},
      {"out", "", Cwd() + "/out-processed"},
      {"inbox", "", "archiv"},
      {"D:\\gdt\\aus", "  E:\\fertig ", "E:\\fertig"},
      {"  ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.OutboundFolder = c.outbound;
    cfg.OutboundProcessedFolder = c.processed;
    EXPECT_EQ(ResolveOutboundProcessedFolder(cfg), c.want) << c.outbound;
  }
}

// Trailing separators of either kind are dropped before the sub-folder is added, so D:\abr//
// becomes D:\abr\inbox, while the root / keeps its single slash. A blank base must give an empty
// path, or a relative inbox would appear for an unset folder.
TEST(DerivedFolders, BillingInboxAndArchive) {
  Config cfg;
  cfg.AbrechnungFolder = " \\\\srv\\abr\\ ";
  EXPECT_EQ(AbrechnungInbox(cfg), "\\\\srv\\abr\\inbox");
  EXPECT_EQ(AbrechnungArchiv(cfg), "\\\\srv\\abr\\archiv");
  EXPECT_EQ(unterOrdner("D:\\abr//", "inbox"), "D:\\abr\\inbox");
  EXPECT_EQ(unterOrdner("/", "inbox"), "/inbox");
  EXPECT_EQ(unterOrdner(" ", "inbox"), "");
}

// The order is GDT, watch, processed, then the outbound pair, then the billing pair. An unset
// folder takes its derived folders with it, which is why the default configuration gives only
// three entries.
TEST(DerivedFolders, SyncFolderPathsInOrderWithoutEmptyOnes) {
  Config cfg;
  EXPECT_EQ(syncFolderPaths(cfg), (std::vector<std::string>{"./gdt", "./watch", "./processed"}));
  cfg.OutboundFolder = "D:\\aus";
  cfg.AbrechnungFolder = "D:\\abr";
  cfg.WatchFolder = " ";
  EXPECT_EQ(syncFolderPaths(cfg),
            (std::vector<std::string>{"./gdt", "./processed", "D:\\aus", "D:\\aus-processed",
                                      "D:\\abr\\inbox", "D:\\abr\\archiv"}));
}

TEST(Conflicts, FirstEqualFolderNamesTheConflict) {
  Config cfg;
  cfg.GdtFolder = "\\\\srv\\t2\\GDT";
  cfg.WatchFolder = "D:\\scan";
  // Watch and processed folder are equal on purpose: D:\scan matches both, and the answer
  // Upload-Ordner shows that the watch folder is compared first. Verarbeitet-Ordner can only be
  // seen once the processed folder moves away below.
  cfg.ProcessedFolder = "D:\\scan";
  cfg.OutboundFolder = "D:\\aus";
  cfg.AbrechnungFolder = "D:\\abr";
  EXPECT_EQ(OutboundFolderConflict("//SRV/t2/gdt/", cfg), "GDT-Ordner");
  EXPECT_EQ(OutboundFolderConflict("d:\\scan", cfg), "Upload-Ordner");
  EXPECT_EQ(OutboundFolderConflict("D:\\ABR\\", cfg), "Abrechnungs-Ordner");
  // The outbound folder is not compared with itself, so checking the value already configured
  // reports no conflict.
  EXPECT_EQ(OutboundFolderConflict("D:\\aus", cfg), "");
  EXPECT_EQ(AbrechnungFolderConflict("D:\\aus", cfg), "Outbound-Ordner");
  EXPECT_EQ(AbrechnungFolderConflict("D:\\aus-processed", cfg), "Outbound-Verarbeitet-Ordner");
  cfg.ProcessedFolder = "D:\\fertig";
  EXPECT_EQ(OutboundFolderConflict("D:\\fertig", cfg), "Verarbeitet-Ordner");
  // Without an outbound folder there is no derived D:\aus-processed either, so the path that
  // conflicted above is free.
  cfg.OutboundFolder = "";
  EXPECT_EQ(AbrechnungFolderConflict("D:\\aus-processed", cfg), "");
}

// Both rules hold only while Enabled is set, as the last two rows pass with an empty and with an
// identical folder. The comparison ignores case, slash direction and a trailing slash, so
// D:\T2med\GDT equals d:/t2med/gdt/.
TEST(Validation, OutboundSetup) {
  struct Case {
    bool enabled;
    std::string gdt, outbound, error;
  } cases[] = {
      {true, "./gdt", "", "Outbound-Ordner ist ein Pflichtfeld"},
      {true, "./gdt", "   ", "Outbound-Ordner ist ein Pflichtfeld"},
      {true, "D:\\T2med\\GDT", "d:/t2med/gdt/",
       "Outbound-Ordner muss sich vom GDT-Ordner unterscheiden"},
      {true, "D:\\T2med\\GDT", "D:\\T2med\\aus", ""},
      {false, "./gdt", "", ""},
      {false, "./gdt", "./gdt", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Enabled = c.enabled;
    cfg.GdtFolder = c.gdt;
    cfg.OutboundFolder = c.outbound;
    auto r = ValidateOutboundSetup(cfg);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.outbound;
  }
}

// Fakes three kinds of drive: Z: has a known share, N: is a network drive without one, and other
// letters give an empty answer, which counts as local.
class NetworkDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDriveLookupForTesting([](std::string_view drive) {
      if (drive == "Z:") return std::string("\\\\server\\share");
      if (drive == "N:") return std::string("NETWORK");
      return std::string();
    });
  }
  // The replaced lookup is process-wide and would otherwise stay in force for later tests.
  void TearDown() override { SetDriveLookupForTesting(nullptr); }
};

TEST_F(NetworkDrives, MappedDriveLettersAreRejectedWithTheKey) {
  Config cfg;
  cfg.OutboundFolder = "Z:\\praxis\\aus";
  auto r = validateConfigPaths(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "outbound_folder: " + kNetzlaufwerk);

  cfg.OutboundFolder = "\\\\server\\share\\praxis\\aus";
  EXPECT_TRUE(validateConfigPaths(cfg).has_value());

  // Two folders are on network drives but only gdt_folder is reported, so validation stops at the
  // first failure. The lower-case n: also shows that the letter is upper-cased before the lookup
  // and that NETWORK alone is enough for a rejection.
  cfg.GdtFolder = "n:\\gdt";
  cfg.AbrechnungFolder = "Z:\\abr";
  r = validateConfigPaths(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "gdt_folder: " + kNetzlaufwerk);

  for (std::string ok : {"C:\\gdt", "./gdt", "", "  ", "//server/share/x", "Zeugs"}) {
    EXPECT_TRUE(ValidateSyncFolderPath(ok).has_value()) << ok;
  }
  // Drive-relative paths are rejected too, although splitDrivePath does not split off a drive when
  // no separator follows the colon.
  EXPECT_EQ(ValidateSyncFolderPath(" Z:foo").error().message, kNetzlaufwerk);
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("ORVO_HOME", home_.path().string()); }

  std::string SyncLog() {
    return orvo::testing::Slurp(home_ / "logs" / util::FormatDate(SystemClock().Now()) /
                                "orvo-sync.log");
  }

  // Declared before env_, so the directory outlives the guard that points ORVO_HOME at it.
  orvo::testing::TempDir home_;
  orvo::testing::EnvGuard env_;
};

TEST_F(WatchTest, OutboundWatchIsOnForItsOwnFolder) {
  Config cfg;
  cfg.OutboundFolder = " \\\\srv\\t2\\out\\inbox\\ ";
  WatchFolders w = resolveOutboundWatch(cfg);
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.dir, "\\\\srv\\t2\\out\\inbox");
  EXPECT_EQ(w.processed, "\\\\srv\\t2\\out\\archiv");

  cfg.OutboundFolder = "aus";
  w = resolveOutboundWatch(cfg);
  EXPECT_EQ(w.dir, Cwd() + "/aus");
  EXPECT_EQ(w.processed, Cwd() + "/aus-processed");

  cfg.OutboundFolder = "  ";
  EXPECT_FALSE(resolveOutboundWatch(cfg).enabled);
  // A blank folder means the watch is not wanted, which is no conflict and must leave the log
  // empty.
  EXPECT_EQ(SyncLog(), "");
}

TEST_F(WatchTest, ConflictSwitchesTheWatchOffAndIsLogged) {
  Config cfg;
  cfg.OutboundFolder = "./GDT/";
  cfg.GdtFolder = "./gdt";
  EXPECT_FALSE(resolveOutboundWatch(cfg).enabled);
  EXPECT_NE(SyncLog().find("Outbound-Watcher NICHT gestartet: Ordner identisch mit GDT-Ordner"),
            std::string::npos);

  cfg.OutboundFolder = "D:\\aus";
  // The collision is with a folder that appears nowhere in the configuration: D:\aus-processed is
  // derived from the outbound folder.
  cfg.AbrechnungFolder = "d:/aus-processed";
  EXPECT_FALSE(resolveAbrechnungWatch(cfg).enabled);
  EXPECT_NE(SyncLog().find("Abrechnungs-Watcher NICHT gestartet: Ordner identisch mit "
                           "Outbound-Verarbeitet-Ordner"),
            std::string::npos);

  // The billing watch observes the inbox below the configured folder, not the folder itself.
  cfg.AbrechnungFolder = "D:\\abr\\";
  WatchFolders w = resolveAbrechnungWatch(cfg);
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.dir, "D:\\abr\\inbox");
  EXPECT_EQ(w.processed, "D:\\abr\\archiv");
}

}  // namespace
}  // namespace orvo::sync
