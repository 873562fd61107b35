// The real orvo-agent binary updating an install base in a temp folder from
// a fake update server on loopback. A stand-in for systemctl on PATH starts
// and stops the agent of the install base, so the updated agent really runs
// and answers /health (or does not, and is rolled back). FAKE_STOP makes its
// stop fail ("fail") or claim success without stopping anything ("ignore").

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "child_process.h"
#include "core/json.h"
#include "core/util.h"
#include "fake_cloud.h"
#include "net/client.h"
#include "raw_client.h"
#include "sandbox.h"
#include "temp_dir.h"
#include "wait.h"
#include "update_package.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CloudReply;
using testing::Slurp;

// Every call is logged before anything else, so a stop that fails or is ignored still shows up in
// systemctl.log. A stop without agent.pid succeeds, which is how the first stop of an update
// passes when no agent was started through this script. A real stop polls 300 times at 0.05 s,
// about 15 s, until the process is gone or a zombie. FAKE_STOP and ORVO_BASE reach the script
// through the environment that Update() gives the updater.
constexpr const char* kFakeSystemctl = R"SH(#!/bin/sh
# Stand-in for systemd: starts and stops the agent of the install base.
echo "$1 $2" >> "$ORVO_BASE/systemctl.log"
pidfile="$ORVO_BASE/agent.pid"
case "$1" in
  start)
    "$ORVO_BASE/current/runtime/orvo-agent" run >> "$ORVO_BASE/agent.log" 2>&1 < /dev/null &
    echo $! > "$pidfile" ;;
  stop)
    [ "$FAKE_STOP" = fail ] && { echo "Job for $2 canceled." >&2; exit 1; }
    [ "$FAKE_STOP" = ignore ] && exit 0
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile"); rm -f "$pidfile"
    kill "$pid" 2>/dev/null
    i=0
    while [ $i -lt 300 ] && [ -e /proc/$pid ] && [ "$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null)" != Z ]; do
      sleep 0.05; i=$((i+1))
    done ;;
esac
)SH";

// Each test gets its own install base, port, signing key and server. The usual order is Publish(),
// Update(), then checks on the files under base, on systemctl.log and on Health().
// UseSettingsFolder() has to come before Update(), since it changes which variables are filled.
class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    box.dir.Write("bin/systemctl", kFakeSystemctl);
    // Without the execute bit the lookup on PATH would not run the script.
    fs::permissions(box.dir / "bin/systemctl", fs::perms(0755));
    fs::create_directories(base / "current/runtime");
    fs::copy_file(ORVO_AGENT_BIN, base / "current/runtime/orvo-agent");
    // Several tests compare this text byte for byte, space after the colon included, so a kept or
    // restored installation must hold the very same file, not one written anew.
    box.dir.Write("base/current/version.json", R"({"version": "1.0.0"})");
  }

  // Members are destroyed only after this body has run, so the install base still exists while the
  // agent shuts down.
  ~UpdateE2E() override {
    // The agent the stand-in started, if it still runs.
    std::string pid = Slurp(base / "agent.pid");
    if (pid.empty()) return;
    ::kill(std::stoi(pid), SIGTERM);
    // It ends before its folders are removed; a zombie has ended.
    fs::path stat = "/proc/" + std::to_string(std::stoi(pid)) + "/stat";
    // The state letter follows the process name in parentheses, as in "1234 (orvo-agent) Z 1". A
    // zombie keeps its /proc entry until it is reaped, so waiting for the entry to vanish could
    // use up the full 20 s.
    testing::Eventually([&] { return !fs::exists(stat) || Slurp(stat).find(") Z ") != std::string::npos; }, 20s);
  }

  // Builds the zip, signs its version and digest together, and serves manifest and package. Tests
  // publish repeatedly on one server and count on the newest replies being the ones served.
  void Publish(const std::vector<testing::ZipEntry>& entries,
               const std::function<void(json&)>& change = {},
               const std::string& version = "2.0.0") {
    testing::WriteZip(box.dir / "pkg.zip", entries);
    std::string package = Slurp(box.dir / "pkg.zip");
    std::string digest = *util::Sha256Hex(package);
    json manifest = {{"version", version},
                     {"url", "agent.zip"},
                     {"sha256", digest},
                     {"signature", key.SignRelease(version, digest)}};
    // Runs after signing, so a changed version or digest no longer fits the signature unless the
    // change signs again.
    if (change) change(manifest);
    server.On("GET /updates/latest.json", CloudReply::Json(200, manifest));
    server.On("GET /updates/agent.zip", CloudReply::Text(200, package, "application/zip"));
  }

  // Runs `orvo-agent update` with args; the exit status. Unless settings
  // says otherwise, the port, the server and the key come from the
  // environment.
  std::optional<int> Update(std::map<std::string, std::string> extra = {},
                            std::vector<std::string> args = {}) {
    auto vars = box.Vars();
    vars["ORVO_HOME"] = (base / "current").string();
    vars["ORVO_BASE"] = base.string();
    vars["PATH"] = (box.dir / "bin").string() + ":" + std::getenv("PATH");
    vars["PORT"] = settings ? "" : std::to_string(port);
    vars["ORVO_UPDATE_URL"] = settings ? "" : server.url("/updates");
    vars["ORVO_UPDATE_PUBLIC_KEY"] = settings ? "" : key.publicKey();
    // Applied last, so a test can override any variable set above.
    for (const auto& [k, v] : extra) vars[k] = v;
    args.insert(args.begin(), "update");
    // Replaces the previous run, so Logs() and the checks on stdout see the output of the latest
    // update only.
    update = std::make_unique<ChildProcess>(ORVO_AGENT_BIN, args, vars, out.path());
    // An empty optional equals neither 0 nor 1, so a run without an exit status fails both kinds
    // of expectation.
    return update->Wait(180s);
  }

  // Puts the port, the update server and the key into the administrator's
  // settings folder instead of the environment.
  void UseSettingsFolder() {
    settings = true;
    box.dir.Write("settings/orvo-agent.config.json", json{{"port", port}}.dump());
    box.dir.Write("settings/config.json", json{{"updateServerUrl", server.url("/updates")}}.dump());
    // The key file ends in a newline, which the agent has to tolerate when it reads the key.
    box.dir.Write("settings/update-public-key", key.publicKey() + "\n");
  }

  // Starts the installed agent, as systemd did before the update.
  void StartOldAgent() {
    auto vars = box.Vars();
    vars["ORVO_HOME"] = (base / "current").string();
    vars["ORVO_BASE"] = base.string();
    vars["PORT"] = std::to_string(port);
    old = std::make_unique<ChildProcess>((base / "current/runtime/orvo-agent").string(),
                                         std::vector<std::string>{"run"}, vars, oldOut.path());
    // The old agent must hold the port before the update begins.
    ASSERT_TRUE(testing::WaitForHTTP("http://127.0.0.1:" + std::to_string(port) + "/health", 30s));
  }

  // Gives an empty string when the request fails or the status is not 200, so a search for a
  // version in it then finds nothing and the expectation fails.
  std::string Health() {
    http::HttpClient client({.timeout = 5s, .noProxy = true});
    auto r = client.Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/health"});
    return r && r->status == 200 ? r->body : "";
  }

  // agent.log is appended to, so it also holds lines of agents started earlier in the same test.
  std::string Logs() { return update ? update->Stdout() + update->Stderr() + Slurp(base / "agent.log") : ""; }

  // Must stay ahead of base and key, which are built from its folder.
  testing::Sandbox box;
  testing::TempDir out;
  fs::path base = box.dir / "base";
  int port = testing::FreePort();
  testing::SigningKey key{box.dir / "key"};
  testing::FakeCloud server;
  std::unique_ptr<ChildProcess> update;
  bool settings = false;
  testing::TempDir oldOut;
  // Declared after oldOut, so the process object is destroyed before the folder it was given for
  // output.
  std::unique_ptr<ChildProcess> old;
};

TEST_F(UpdateE2E, SignedPackageIsSwappedInAndReportsHealthy) {
  Publish({{.name = "runtime/orvo-agent", .file = ORVO_AGENT_BIN, .mode = 0755},
           {.name = "ui/index.html", .content = "<p>2.0.0</p>"}});
  ASSERT_EQ(Update(), 0) << Logs();
  // The result is a flat JSON object at the end of stdout, so the last opening brace marks its
  // start and log lines before it are skipped.
  EXPECT_EQ(update->Stdout().substr(update->Stdout().rfind('{')), "{\"updated\":true,\"version\":\"2.0.0\"}\n");
  EXPECT_EQ(Slurp(base / "systemctl.log"), "stop orvo-agent.service\nstart orvo-agent.service\n");
  // The package carries no version.json, so this version was written by the updater. It is parsed
  // because its spacing is not fixed here.
  EXPECT_EQ(json::parse(Slurp(base / "current/version.json"))["version"], "2.0.0");
  EXPECT_EQ(Slurp(base / "previous/version.json"), R"({"version": "1.0.0"})");
  // The same binary serves as 1.0.0 and 2.0.0, so the reported version cannot be built into it.
  EXPECT_NE(Health().find("\"version\":\"2.0.0\""), std::string::npos);
  EXPECT_EQ(Slurp(base / "current/ui/index.html"), "<p>2.0.0</p>");
}

TEST_F(UpdateE2E, AgentThatNeverBecomesHealthyIsRolledBack) {
  Publish({{.name = "runtime/orvo-agent", .content = "#!/bin/sh\nexit 1\n", .mode = 0755}});
  // The packaged script exits at once, so a short health timeout of 300 ms is enough and keeps the
  // test quick.
  ASSERT_EQ(Update({{"ORVO_UPDATE_HEALTH_TIMEOUT_MS", "300"}}), 1) << Logs();
  EXPECT_NE(Logs().find("Health check failed after update"), std::string::npos) << Logs();
  // The second stop and start belong to the rollback.
  EXPECT_EQ(Slurp(base / "systemctl.log"),
            "stop orvo-agent.service\nstart orvo-agent.service\nstop orvo-agent.service\nstart orvo-agent.service\n");
  // Size is enough to tell them apart: the packaged script has only 17 bytes.
  EXPECT_EQ(fs::file_size(base / "current/runtime/orvo-agent"), fs::file_size(ORVO_AGENT_BIN));
  EXPECT_EQ(json::parse(Slurp(base / "current/version.json"))["version"], "1.0.0");
  EXPECT_FALSE(fs::exists(base / "previous"));
  // The old agent runs again.
  EXPECT_TRUE(testing::WaitForHTTP("http://127.0.0.1:" + std::to_string(port) + "/health", 30s)) << Logs();
}

TEST_F(UpdateE2E, RejectedPackagesStopNothing) {
  struct Case {
    const char* name;
    std::vector<testing::ZipEntry> entries;
    std::function<void(json&)> change;
    const char* error;
  };
  // The content is never run, because each case has to be refused before the swap.
  const std::vector<testing::ZipEntry> good = {{.name = "runtime/orvo-agent", .content = "x", .mode = 0755}};
  // All cases share one fixture, so a stop in one would leave a systemctl.log that fails the later
  // ones too. In the link entry, type 0120000 is the Unix symlink mode and the content is the
  // link's target.
  for (const Case& c : {
           Case{"tampered", good, [](json& m) { m["sha256"] = std::string(64, 'f'); },
                "SHA256 mismatch for update package"},
           Case{"bad signature", good,
                [&](json& m) { m["signature"] = key.Sign(std::string(64, 'f')); },
                "Signature mismatch for update package"},
           Case{"unsigned", good, [](json& m) { m.erase("signature"); },
                "Signature missing from update manifest"},
           Case{"unsafe entry",
                {{.name = "../evil", .content = "x"}},
                {},
                "unsafe zip entry: ../evil"},
           Case{"signed for another version", good,
                [&](json& m) {
                  // The digest is right but signed with 9.9.9 while the manifest offers 2.0.0, so
                  // the signature has to cover the version as well.
                  m["signature"] = key.SignRelease("9.9.9", m["sha256"].get<std::string>());
                },
                "Signature mismatch for update package"},
           Case{"signed digest alone", good,
                [&](json& m) { m["signature"] = key.Sign(m["sha256"].get<std::string>()); },
                "Signature mismatch for update package"},
           Case{"link entry",
                {{.name = "runtime/orvo-agent",
                .content = "/bin/sh",
                .mode = 0777,
                .type = 0120000}},
                {},
                "unsafe zip entry: runtime/orvo-agent"},
       }) {
    SCOPED_TRACE(c.name);
    Publish(c.entries, c.change);
    EXPECT_EQ(Update(), 1) << Logs();
    EXPECT_NE(Logs().find(c.error), std::string::npos) << Logs();
    EXPECT_FALSE(fs::exists(base / "systemctl.log"));
    EXPECT_EQ(Slurp(base / "current/version.json"), R"({"version": "1.0.0"})");
    // "../evil" would land here if the package were unpacked in a folder directly below base.
    EXPECT_FALSE(fs::exists(base / "evil"));
  }
}

TEST_F(UpdateE2E, TwoUpdatesInARowKeepSettingsKeyAndLogs) {
  UseSettingsFolder();
  // Settings an administrator left in the installation, and its log history.
  box.dir.Write("base/current/.env", "ORVO_ALLOWED_ORIGINS=http://kiosk.example\n");
  box.dir.Write("base/current/logs/2025-03-01/orvo-local.log",
                "{\"message\":\"before the updates\"}\n");
  const std::vector<testing::ZipEntry> package = {
      {.name = "runtime/orvo-agent", .file = ORVO_AGENT_BIN, .mode = 0755}};
  // Versions rise, since a lower one would be refused without the downgrade flag.
  for (const char* version : {"2.0.0", "3.0.0"}) {
    SCOPED_TRACE(version);
    Publish(package, {}, version);
    ASSERT_EQ(Update(), 0) << Logs();
    EXPECT_NE(Health().find(std::string("\"version\":\"") + version + "\""), std::string::npos)
        << Health();
    EXPECT_EQ(Slurp(base / "current/.env"), "ORVO_ALLOWED_ORIGINS=http://kiosk.example\n");
    EXPECT_EQ(Slurp(base / "current/logs/2025-03-01/orvo-local.log"),
              "{\"message\":\"before the updates\"}\n");
  }
  // The first update's log lines came along through the second.
  std::string logs;
  // Logs lie in subfolders such as 2025-03-01, hence the recursive walk.
  for (const auto& e : fs::recursive_directory_iterator(base / "current/logs"))
    if (e.is_regular_file()) logs += Slurp(e.path());
  EXPECT_NE(logs.find("\"version\":\"2.0.0\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"version\":\"3.0.0\""), std::string::npos) << logs;

  // The key still holds: an unsigned package is refused and nothing stops.
  Publish(
      package, [](json& m) { m.erase("signature"); }, "4.0.0");
  // The two successful updates left this log behind; once it is removed, its existence shows a new
  // call.
  fs::remove(base / "systemctl.log");
  EXPECT_EQ(Update(), 1) << Logs();
  EXPECT_NE(Logs().find("Signature missing from update manifest"), std::string::npos) << Logs();
  EXPECT_FALSE(fs::exists(base / "systemctl.log"));
}

// The old agent answers /health on the same port throughout, so an answer alone must not count as
// success for the new version.
TEST_F(UpdateE2E, AProgramThatNeverAnswersIsRolledBackWhileTheOldAgentStillAnswers) {
  StartOldAgent();
  Publish({{.name = "runtime/orvo-agent", .content = "#!/bin/sh\nexit 1\n", .mode = 0755}});
  // The stop claims success, but the old agent keeps the port.
  ASSERT_EQ(Update({{"FAKE_STOP", "ignore"}, {"ORVO_UPDATE_HEALTH_TIMEOUT_MS", "3000"}}), 1)
      << Logs();
  EXPECT_NE(Logs().find("Health check failed after update"), std::string::npos) << Logs();
  EXPECT_EQ(update->Stdout().find("\"updated\":true"), std::string::npos);
  EXPECT_EQ(fs::file_size(base / "current/runtime/orvo-agent"), fs::file_size(ORVO_AGENT_BIN));
  EXPECT_EQ(Slurp(base / "current/version.json"), R"({"version": "1.0.0"})");
  // The answer can come from the old process, which was never stopped.
  EXPECT_NE(Health().find("\"version\":\"1.0.0\""), std::string::npos) << Health();
}

TEST_F(UpdateE2E, AFailedStopTouchesNothing) {
  Publish({{.name = "runtime/orvo-agent", .file = ORVO_AGENT_BIN, .mode = 0755}});
  ASSERT_EQ(Update({{"FAKE_STOP", "fail"}}), 1) << Logs();
  EXPECT_NE(Logs().find("stopping the agent failed"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("Job for orvo-agent.service canceled."), std::string::npos) << Logs();
  EXPECT_EQ(Slurp(base / "current/version.json"), R"({"version": "1.0.0"})");
  // No previous folder means the swap had not begun.
  EXPECT_FALSE(fs::exists(base / "previous"));
  // Looks for the bare key, so a result with any value for it would fail as well.
  EXPECT_EQ(update->Stdout().find("\"updated\""), std::string::npos);
}

TEST_F(UpdateE2E, AnOlderSignedPackageNeedsTheDowngradeFlag) {
  // Properly signed, so only the version order can be the reason for the refusal.
  Publish({{.name = "runtime/orvo-agent", .file = ORVO_AGENT_BIN, .mode = 0755}}, {}, "0.9.0");
  ASSERT_EQ(Update(), 1) << Logs();
  EXPECT_NE(Logs().find("Update version 0.9.0 is lower than the installed version 1.0.0"),
            std::string::npos)
      << Logs();
  EXPECT_FALSE(fs::exists(base / "systemctl.log"));
  EXPECT_EQ(Slurp(base / "current/version.json"), R"({"version": "1.0.0"})");

  // Nothing is published in between: the same package passes once the flag is given.
  ASSERT_EQ(Update({}, {"--allow-downgrade"}), 0) << Logs();
  EXPECT_EQ(update->Stdout().substr(update->Stdout().rfind('{')),
            "{\"updated\":true,\"version\":\"0.9.0\"}\n");
  EXPECT_NE(Health().find("\"version\":\"0.9.0\""), std::string::npos) << Health();
}

}  // namespace
}  // namespace orvo
