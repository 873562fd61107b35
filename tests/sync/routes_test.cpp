// The /sync/ routes: dispatcher, status and the configuration with its
// validation and the reload after a save.

#include "sync/routes.h"

#include <gtest/gtest.h>

#include "recorder.h"
#include "sync/paths.h"
#include "sync/abrechnung.h"
#include "sync/status.h"
#include "core/config.h"
#include "smb_fixture.h"
#include "sync/discovery.h"
#include "sync/snapshot.h"
#include "sync_fixture.h"

namespace orvo::sync {
namespace {

using namespace orvo::sync::testing;
namespace fs = std::filesystem;
using orvo::testing::MakeRequest;
using orvo::testing::Recorder;

// Sends requests to the /sync/ dispatcher in process and checks the recorded answer together with
// what is left on disk. Each test has its own SyncEnv, and a reload hook counts how often a route
// asks for the new configuration to be applied; that count separates successful saves from answers
// that must change nothing. The hooks for reload, drive lookup, snapshot sources and folder dialog
// are process-wide, so they are put back when a test is done with them.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    SetRouteExtensions({.reload = [this] { ++reloads; }});
  }
  // The hook captures this object and must be removed before it is destroyed.
  ~RoutesTest() override { SetRouteExtensions({}); }

  Recorder Call(std::string method, std::string path, std::string body = "") {
    auto req = MakeRequest(std::move(method), std::move(path));
    req.body = std::move(body);
    Recorder w;
    handle(req, w);
    return w;
  }
  static json Body(const Recorder& w) { return json::parse(w.body); }

  SyncEnv env;
  int reloads = 0;
};

// A known path with the wrong method gets the same 404 as an unknown path, not a 405, and a
// trailing slash is not tolerated.
TEST_F(RoutesTest, UnknownPathsAndMethodsAnswerNotFound) {
  for (auto [m, p] : {std::pair{"DELETE", "/sync/config"},
                      {"POST", "/sync/status"},
                      {"GET", "/sync/nope"},
                      {"GET", "/sync/"},
                      {"GET", "/sync/config/"}}) {
    auto w = Call(m, p);
    EXPECT_EQ(w.status(), 404) << m << " " << p;
    EXPECT_EQ(Body(w), (json{{"error", "Not found"}}));
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(RoutesTest, StatusShowsReasonAndFailedOnlyWhenSetAndTheBillingRecord) {
  setAbrechnungStatus({});
  setRuntimeStatus(true, "", {});
  // Compared as text because key order and the final newline belong to the answer. Empty fields
  // such as lastFile, zeilen, reason and failed are left out, while ok and hochgeladen appear even
  // when false.
  EXPECT_EQ(Call("GET", "/sync/status").body,
            "{\"abrechnung\":{\"ok\":false,\"hochgeladen\":false},\"ruecksatz\":{\"offen\":0},"
            "\"running\":true}\n");
  // The outer keys stay in alphabetical order when failed and reason join them, but the billing
  // record keeps its own field order. JSON doubles each backslash and the C++ literal doubles it
  // again, so the two in front of srv appear as eight below.
  setRuntimeStatus(false, "folders_unreachable", {"\\\\srv\\gdt"});
  setAbrechnungStatus({.LastFile = "Z01.con", .OK = true, .Zeilen = 3});
  EXPECT_EQ(Call("GET", "/sync/status").body,
            "{\"abrechnung\":{\"lastFile\":\"Z01.con\",\"ok\":true,\"zeilen\":3,"
            "\"hochgeladen\":false},\"failed\":[\"\\\\\\\\srv\\\\gdt\"],"
            "\"reason\":\"folders_unreachable\",\"ruecksatz\":{\"offen\":0},\"running\":false}\n");
  // The billing status outlives the test, so it is cleared for the next one.
  setAbrechnungStatus({});
}

TEST_F(RoutesTest, GetConfigWithoutFileGivesDefaultsAndNoShare) {
  auto w = Call("GET", "/sync/config");
  ASSERT_EQ(w.status(), 200);
  json b = Body(w);
  EXPECT_EQ(b["enabled"], true);
  EXPECT_EQ(b["gdt_folder"], "./gdt");
  EXPECT_EQ(b["upload_enabled"], true);
  // Without a saved share the smb object is still there, with null values instead of missing keys.
  EXPECT_EQ(b["smb"], (json{{"configured", false}, {"unc", nullptr}, {"user", nullptr}}));
  // Counts the top-level keys, smb included, so a key added to the answer has to be accounted for
  // here.
  EXPECT_EQ(b.size(), 11u);
}

// The body mixes three cases: a usable key, two switches sent as false, and a value of the wrong
// type. Keys that are not sent, such as the watch folder, must survive the save.
TEST_F(RoutesTest, PostConfigChangesOnlyTheKeysSentAndReloads) {
  Config before;
  before.UploadEnabled = false;
  before.T2medSyncEnabled = true;
  before.WatchFolder = "C:\\scan";
  ASSERT_TRUE(SaveConfig(before));

  auto w = Call(
      "POST", "/sync/config",
      R"({"gdt_folder":" \\\\srv\\gdt ","upload_enabled":false,"t2med_sync_enabled":false,"enabled":"yes"})");
  ASSERT_EQ(w.status(), 200) << w.body;
  Config after = LoadConfig();
  // The text is stored with its blanks; trimming happens where the folders are resolved.
  EXPECT_EQ(after.GdtFolder, " \\\\srv\\gdt ");
  EXPECT_EQ(after.WatchFolder, "C:\\scan");
  // False was both stored and sent, yet the result is true, and t2med_sync_enabled below keeps its
  // stored true. Neither can be switched off by this request.
  EXPECT_TRUE(after.UploadEnabled);
  EXPECT_TRUE(after.T2medSyncEnabled);
  // The string "yes" is no boolean, so the previous value stays.
  EXPECT_TRUE(after.Enabled);
  EXPECT_EQ(Body(w), (json{{"ok", true}, {"config", json(ConfigObject(after))}}));
  EXPECT_EQ(reloads, 1);

  // A body that is not an object counts as empty.
  EXPECT_EQ(Call("POST", "/sync/config", "[1,2]").status(), 200);
  EXPECT_EQ(LoadConfig(), after);
}

TEST_F(RoutesTest, PostConfigValidation) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"enabled":true,"setup_completed":true})", 400, "Outbound-Ordner ist ein Pflichtfeld"},
      {R"({"enabled":true,"setup_completed":true,"gdt_folder":"D:\\g","outbound_folder":"d:\\G\\"})",
       400, "Outbound-Ordner muss sich vom GDT-Ordner unterscheiden"},
      {R"({"gdt_folder":"Z:\\praxis\\gdt"})", 400, "gdt_folder: "},
      {R"({"enabled":true,"setup_completed":false})", 200, ""},
  };
  // This lookup calls every letter a network drive, D: included. The second row still expects the
  // message about equal folders, so the outbound setup is checked before the drive letters.
  SetDriveLookupForTesting([](std::string_view) { return std::string("\\\\srv\\daten"); });
  for (const auto& c : cases) {
    auto w = Call("POST", "/sync/config", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (c.status == 400) {
      json b = Body(w);
      EXPECT_EQ(b["ok"], false);
      // rfind with position 0 tests for a prefix, so the row for the mapped drive only needs to
      // give the key and not the whole message.
      EXPECT_EQ(b["error"].get<std::string>().rfind(c.error, 0), 0u) << b["error"];
    }
  }
  SetDriveLookupForTesting({});
  // Four posts, of which only the last is accepted, give one reload.
  EXPECT_EQ(reloads, 1);
}

TEST_F(RoutesTest, FailedSaveAnswers500WithTheConfig) {
  // A regular file where the configuration folder belongs makes the save fail, because no
  // directory can be created over it.
  env.dir.Write("local/TarnwickSystems/Orvo-Sync", "a file blocks the folder");
  auto w = Call("POST", "/sync/config", R"({"gdt_folder":"x"})");
  EXPECT_EQ(w.status(), 500);
  json b = Body(w);
  EXPECT_EQ(b["ok"], false);
  // The answer shows the configuration that was to be saved, although it did not reach the disk;
  // hence there is no reload either.
  EXPECT_EQ(b["config"]["gdt_folder"], "x");
  EXPECT_EQ(reloads, 0);
}

// The three calls cover the transition. Nothing is known at first; then the station reports a
// completed setup, which is stored and answered with migrated. After the source is gone the stored
// flag alone gives exists, and migrated is no longer sent.
TEST_F(RoutesTest, SetupExistsTakesOverACompletedStationSetup) {
  auto exists = [this] { return Body(Call("POST", "/sync/setup-exists"))["result"]; };
  EXPECT_EQ(exists(), (json{{"exists", false}}));
  SetSnapshotSources({.t2medSetupExists = [] { return true; }});
  EXPECT_EQ(exists(), (json{{"exists", true}, {"migrated", true}}));
  EXPECT_TRUE(LoadConfig().SetupCompleted);
  SetSnapshotSources({});
  EXPECT_EQ(exists(), (json{{"exists", true}}));
  EXPECT_EQ(reloads, 0);
}

TEST_F(RoutesTest, SmbConnectsSavesSuggestsAndReloads) {
  FakeTools tools;
  // LocalFolderPath maps the UNC path to a local directory, so the search for sub-folders runs on
  // a real tree.
  fs::create_directories(LocalFolderPath("\\\\nas\\t2med\\GDT"));

  auto missing = Call("POST", "/sync/smb", R"({"unc":"\\\\nas\\t2med","user":"praxis"})");
  EXPECT_EQ(missing.status(), 400);
  EXPECT_EQ(Body(missing)["error"], "unc, user und password sind erforderlich");
  // A missing password is refused before any external tool is run.
  EXPECT_TRUE(tools.Calls().empty());

  auto denied = Call("POST", "/sync/smb",
                     R"({"unc":"//nas/t2med","user":"praxis","password":"Geheim!1","probePath":"\\\\nas\\t2med\\ro"})");
  EXPECT_EQ(denied.status(), 422);
  EXPECT_EQ(Body(denied)["error"], "Kein Schreibzugriff auf \\\\nas\\t2med\\ro");
  // The share is saved only after the write check has succeeded, so a denied attempt leaves no
  // file behind.
  EXPECT_FALSE(fs::exists(config::SmbConfigPath()));

  auto w = Call("POST", "/sync/smb", R"({"unc":" //nas/t2med/ ","user":" praxis ","password":"Geheim!1"})");
  ASSERT_EQ(w.status(), 200) << w.body;
  // The share comes back trimmed and with backslashes, and the sub-folder GDT is offered as
  // gdt_folder. The password is not part of the answer.
  EXPECT_EQ(Body(w), (json{{"ok", true},
                           {"unc", "\\\\nas\\t2med"},
                           {"user", "praxis"},
                           {"suggestions", {{"gdt_folder", "\\\\nas\\t2med\\GDT"}}},
                           {"subfolders", {"GDT"}}}));
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(Body(Call("GET", "/sync/smb/status")),
            (json{{"configured", true}, {"unc", "\\\\nas\\t2med"}, {"user", "praxis"}}));
  EXPECT_EQ(Body(Call("GET", "/sync/config"))["smb"]["unc"], "\\\\nas\\t2med");

  // The password is in no file the agent wrote, logs included.
  for (const auto& f : fs::recursive_directory_iterator(env.dir.path())) {
    if (f.is_regular_file()) {
      EXPECT_EQ(orvo::testing::Slurp(f.path()).find("Geheim!1"), std::string::npos) << f.path();
    }
  }

  // All three fields are present, so this is not the 400 for missing input; the path lacks a share
  // name and is refused with 422.
  auto failing = Call("POST", "/sync/smb", R"({"unc":"\\\\nas","user":"u","password":"p"})");
  EXPECT_EQ(failing.status(), 422);
  EXPECT_EQ(Body(failing)["error"], "Ungueltiger Netzwerkpfad. Erwartetes Format: \\\\Server\\Freigabe");

  // A share without sub-folders has null sub-folders.
  fs::create_directories(LocalFolderPath("\\\\nas\\leer"));
  auto empty = Call("POST", "/sync/smb", R"({"unc":"\\\\nas\\leer","user":"u","password":"p"})");
  EXPECT_EQ(Body(empty)["subfolders"], nullptr);
}

TEST_F(RoutesTest, PickFolderAnswers) {
  // A run that succeeds without output stands for a dialog closed without a choice, which is
  // answered as cancelled and not as an error.
  SetSessionRunnerForTesting([](std::string_view, const std::vector<std::string>&) {
    platform::RunResult r;
    r.success = true;
    return r;
  });
  EXPECT_EQ(Body(Call("POST", "/sync/pick-folder", R"({"initialPath":"C:\\x"})")),
            (json{{"path", nullptr}, {"cancelled", true}}));
  // Without an interactive session no dialog can be shown. That is a 500, but path is still
  // present as null.
  SetSessionRunnerForTesting([](std::string_view, const std::vector<std::string>&) {
    platform::RunResult r;
    r.error = Error{ErrorCode::Unavailable, std::string(platform::kNoInteractiveSession)};
    return r;
  });
  auto w = Call("POST", "/sync/pick-folder");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(Body(w)["path"], nullptr);
  SetSessionRunnerForTesting({});
}

}  // namespace
}  // namespace orvo::sync
