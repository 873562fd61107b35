// Folder suggestions from a share, adoption of module and billing folders at
// the runtime start, and the folder dialog.

#include "sync/discovery.h"

#include <gtest/gtest.h>

#include "core/config.h"

#include "child_process.h"
#include "smb_fixture.h"
#include "sync/paths.h"

namespace orvo::sync {
namespace {

using namespace orvo::sync::testing;
namespace fs = std::filesystem;

// The key is trimmed, lower-cased and freed of accents, so "Réçu Àla" gives "recu ala". The ß has
// no accent and stays, and "ue" is not folded to "u": "ueberwachung" and "Überwachung" keep
// different keys. The hyphen is kept too.
TEST(FolderKey, FoldsCaseAndAccents) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {" Überwachung ", "uberwachung"}, {"ÜBERWACHUNG", "uberwachung"}, {"ueberwachung", "ueberwachung"},
      {"Straße", "straße"},             {"Réçu Àla", "recu ala"},       {"GDT-Ordner", "gdt-ordner"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeFolderKey(c.in), c.key) << c.in;
}

TEST(Suggestions, HintsAndModuleFolders) {
  using S = FolderSuggestions;
  // The share ends in a backslash here, which must not be doubled in the joined paths.
  EXPECT_EQ(SuggestSyncFolders("\\\\nas\\t2med\\", {"Abrechnung", "GDT", "Scans", "Verarbeitet"}),
            (S{{"abrechnung_folder", "\\\\nas\\t2med\\Abrechnung"},
               {"gdt_folder", "\\\\nas\\t2med\\GDT"},
               {"watch_folder", "\\\\nas\\t2med\\Scans"},
               {"processed_folder", "\\\\nas\\t2med\\Verarbeitet"}}));
  // Matching goes by the folded key, but the suggested path keeps the folder's own spelling with
  // its umlaut, since it has to name the real folder.
  EXPECT_EQ(SuggestSyncFolders("\\\\nas\\x", {"Überwachung"}), (S{{"watch_folder", "\\\\nas\\x\\Überwachung"}}));
  EXPECT_EQ(SuggestSyncFolders("\\\\nas\\x", {"PDF-Eingang"}), (S{{"watch_folder", "\\\\nas\\x\\PDF-Eingang"}}));
  // The module folders win over any hint ("Kommunikation" is also an outbound hint).
  EXPECT_EQ(SuggestSyncFolders("\\\\nas\\x", {"Ausgang", "Dokumente", "Kommunikation", "Wartezimmer"}),
            (S{{"gdt_folder", "\\\\nas\\x\\Wartezimmer\\inbox"},
               {"watch_folder", "\\\\nas\\x\\Dokumente\\inbox"},
               {"processed_folder", "\\\\nas\\x\\Dokumente\\archiv"},
               {"outbound_folder", "\\\\nas\\x\\Kommunikation\\inbox"}}));
  // A name that matches no hint gives an empty map, not a guess.
  EXPECT_TRUE(SuggestSyncFolders("\\\\nas\\x", {"Privat"}).empty());
}

class AdoptionTest : public ::testing::Test {
 protected:
  // The share has to be configured before a test body runs, because adoption looks for folders
  // there. env is a member and thus already built when this body runs, although it is declared
  // further down.
  AdoptionTest() { EXPECT_TRUE(SaveSmbConfig("\\\\nas\\t2med", "praxis", "pw")); }
  // A folder on the share, created below the mount root.
  void Folder(const std::string& rel) { fs::create_directories(LocalFolderPath("\\\\nas\\t2med\\" + rel)); }
  // UNC paths are turned into local ones below the mount root, so the tests need no real server.
  // Missing parent folders are created first, because writing a file does not create them.
  void File(const std::string& rel) {
    fs::path local = LocalFolderPath("\\\\nas\\t2med\\" + rel);
    fs::create_directories(local.parent_path());
    WriteBytes(local, "x");
  }
  std::string Logs() const { return env.Logs(); }

  SyncEnv env;
};

// A folder holding just inbox and archiv is clean. Adoption changes the one matching setting and
// saves the configuration itself, which the reload proves. Since it runs at each start, a second
// run on the adopted values must neither change nor log a thing.
TEST_F(AdoptionTest, CleanModuleFolderIsAdoptedOnceAndThenQuiet) {
  Folder("Wartezimmer\\inbox");
  Folder("Wartezimmer\\archiv");
  Config cfg = LoadConfig();
  Config adopted = adoptModulOrdner(cfg);
  EXPECT_EQ(adopted.GdtFolder, "\\\\nas\\t2med\\Wartezimmer\\inbox");
  EXPECT_EQ(adopted.WatchFolder, cfg.WatchFolder);
  EXPECT_EQ(LoadConfig(), adopted);
  // Kept to compare the log after the second run; equal text proves that not a single line was
  // added.
  std::string before = Logs();
  EXPECT_NE(before.find("Modul-Ordner uebernommen"), std::string::npos);

  EXPECT_EQ(adoptModulOrdner(adopted), adopted);
  EXPECT_EQ(Logs(), before);  // nothing changed, nothing logged
}

TEST_F(AdoptionTest, UncleanOrAmbiguousFoldersAreOnlyLogged) {
  Folder("Dokumente\\inbox");
  // One foreign file is enough to keep Wartezimmer from being adopted. Dokumente is judged on its
  // own and still goes through.
  File("Wartezimmer\\notes.txt");
  Config cfg = LoadConfig();
  Config out = adoptModulOrdner(cfg);
  EXPECT_EQ(out.GdtFolder, cfg.GdtFolder);
  EXPECT_EQ(out.WatchFolder, "\\\\nas\\t2med\\Dokumente\\inbox");
  // The archiv path is set although only inbox was created in this test.
  EXPECT_EQ(out.ProcessedFolder, "\\\\nas\\t2med\\Dokumente\\archiv");
  std::string logs = Logs();
  EXPECT_NE(logs.find("Modul-Ordner nicht uebernommen: enthaelt fremde Dateien oder Ordner"), std::string::npos);
  // The log writes backslashes in escaped form. The eight before nas in this literal are four in
  // the log and two in the real path.
  EXPECT_NE(logs.find("\\\\\\\\nas\\\\t2med\\\\Wartezimmer"), std::string::npos) << logs;

  // A second Kommunikation folder beside the configured outbound folder.
  fs::path other = env.dir / "praxis";
  // This folder lies beside the outbound folder "ausgang" set below, and a second one is created
  // on the share. Both are candidates, so neither is taken and the configured value stays.
  fs::create_directories(other / "Kommunikation");
  Folder("Kommunikation");
  Config two = out;
  two.OutboundFolder = (other / "ausgang").string();
  Config kept = adoptModulOrdner(two);
  EXPECT_EQ(kept.OutboundFolder, two.OutboundFolder);
  EXPECT_NE(Logs().find("Modul-Ordner nicht uebernommen: mehrere moegliche Ordner"), std::string::npos);
}

TEST_F(AdoptionTest, BillingFolderOnlyWhenUnsetAndUnambiguous) {
  Folder("Abrechnung");
  // This copy is loaded before the adoption and keeps its unset billing folder. The last part of
  // the test can therefore use it again, although the saved file has the folder by then.
  Config cfg = LoadConfig();
  Config adopted = adoptAbrechnungFolder(cfg);
  EXPECT_EQ(adopted.AbrechnungFolder, "\\\\nas\\t2med\\Abrechnung");
  EXPECT_EQ(LoadConfig().AbrechnungFolder, "\\\\nas\\t2med\\Abrechnung");

  Config set = cfg;
  set.AbrechnungFolder = "\\\\other\\kv";
  // A folder that is already set wins even though the share offers exactly one candidate.
  EXPECT_EQ(adoptAbrechnungFolder(set), set);

  Folder("KVDT");
  // With KVDT there are two candidates for the unset folder: the configuration comes back
  // unchanged, and the log names both so that someone can choose.
  EXPECT_EQ(adoptAbrechnungFolder(cfg), cfg);
  EXPECT_NE(Logs().find("Abrechnungs-Ordner nicht uebernommen: mehrere moegliche Ordner"), std::string::npos);
  EXPECT_NE(Logs().find("Abrechnung, KVDT"), std::string::npos);
}

// readme.txt must not appear in the list, and suggestions are built from the subfolder names. A
// path that does not exist is an error, not an empty result.
TEST_F(AdoptionTest, DiscoveryListsSubfoldersOnly) {
  Folder("GDT");
  Folder("Scans");
  File("readme.txt");
  auto found = DiscoverSyncFolderSuggestions("\\\\nas\\t2med");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->subfolders, (std::vector<std::string>{"GDT", "Scans"}));
  EXPECT_EQ(found->suggestions.at("gdt_folder"), "\\\\nas\\t2med\\GDT");
  EXPECT_FALSE(DiscoverSyncFolderSuggestions("\\\\nas\\missing"));
}

class PickerTest : public ::testing::Test {
 protected:
  // The runner is global and refers to locals of the test that set it, so it must not stay
  // installed for later tests.
  ~PickerTest() override { SetSessionRunnerForTesting({}); }
  SyncEnv env;
};

TEST_F(PickerTest, OutcomesOfTheDialog) {
  fs::path workDir = env.dir / "programdata/TarnwickSystems/Orvo-Local/folder-pick";
  std::vector<std::string> seenArgs;
  // Installs a runner that plays the dialog: args 1 is the file for the chosen path, args 2 the
  // file for error text and args 3 the start folder. The values are captured by copy because the
  // runner is called after answer has returned; seenArgs is taken by reference so that the test
  // can read it.
  auto answer = [&](std::string picked, std::optional<Error> error, std::string errorText) {
    SetSessionRunnerForTesting([=, &seenArgs](std::string_view program, const std::vector<std::string>& args) {
      EXPECT_EQ(program, "/bin/sh");
      seenArgs = args;
      // Only the dialog's own account may write the answer.
      for (size_t i : {1, 2})
        EXPECT_EQ(fs::status(args.at(i)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << args.at(i);
      // The answer ends in a newline, as a shell script would write it, and PickFolderNative has
      // to strip it.
      if (!picked.empty()) WriteBytes(args.at(1), picked + "\n");
      if (!errorText.empty()) WriteBytes(args.at(2), errorText);
      platform::RunResult r;
      r.success = !error;
      r.error = error;
      return r;
    });
  };
  // A run that succeeds without an answer means that the user closed the dialog, so it is no
  // failure.
  answer("", std::nullopt, "");
  PickResult cancelled = PickFolderNative("\\\\nas\\daten");
  EXPECT_EQ(cancelled.outcome, PickResult::Outcome::Cancelled);
  EXPECT_EQ(seenArgs.at(3), LocalFolderPath("\\\\nas\\daten"));
  EXPECT_TRUE(fs::is_empty(workDir));  // every work file removed

  // The dialog sees the local mount path, but the result is given as a UNC path again, the form in
  // which the configuration keeps share folders.
  answer(LocalFolderPath("\\\\nas\\daten") + "/GDT", std::nullopt, "");
  PickResult picked = PickFolderNative("");
  EXPECT_EQ(picked.outcome, PickResult::Outcome::Picked);
  EXPECT_EQ(picked.text, "\\\\nas\\daten\\GDT");

  // This one error is recognised by its text and gets a message of its own, which asks for manual
  // entry.
  answer("", Error{ErrorCode::Unavailable, std::string(platform::kNoInteractiveSession)}, "");
  EXPECT_EQ(PickFolderNative("").text,
            "Ordnerauswahl fehlgeschlagen: keine interaktive Benutzersitzung. Bitte Pfade manuell eintragen.");
  // For other failures the script's error text, without its newline, and the run error are joined
  // with a space into one message.
  answer("", Error{ErrorCode::Unknown, "exit status 1"}, "kein Ordnerdialog installiert (zenity oder kdialog)\n");
  PickResult failed = PickFolderNative("");
  EXPECT_EQ(failed.outcome, PickResult::Outcome::Failed);
  EXPECT_EQ(failed.text,
            "Ordnerauswahl fehlgeschlagen: kein Ordnerdialog installiert (zenity oder kdialog) exit status 1");
  // The work files are removed after failures too, not just after an answer.
  EXPECT_TRUE(fs::is_empty(workDir));
}

TEST_F(PickerTest, ScriptRunsTheDesktopDialog) {
  // A stand-in zenity that checks its arguments and answers like the real one.
  fs::path bin = env.dir / "bin";
  // The pattern expects a slash after "/start dir", so the script has to add one, and it has to
  // pass the space through within a single argument.
  env.dir.Write("bin/zenity",
                "#!/bin/sh\n"
                "case \"$*\" in *--directory*--filename=/start\\ dir/*) echo /picked/folder ;; *) exit 1 ;; esac\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  env.env.Set("PATH", bin.string() + ":/usr/bin:/bin");
  // Runs the real script directly, without looking for a desktop session.
  SetSessionRunnerForTesting([](std::string_view program, const std::vector<std::string>& args) {
    return platform::RunVisible(platform::TimeLimit{10'000}, program, args);
  });
  PickResult picked = PickFolderNative("/start dir");
  EXPECT_EQ(picked.outcome, PickResult::Outcome::Picked) << picked.text;
  EXPECT_EQ(picked.text, "/picked/folder");
  PickResult cancelled = PickFolderNative("/elsewhere");
  EXPECT_EQ(cancelled.outcome, PickResult::Outcome::Cancelled) << cancelled.text;
}

}  // namespace
}  // namespace orvo::sync
