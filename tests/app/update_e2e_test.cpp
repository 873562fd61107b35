// The real orvo-agent binary updating an install base in a temp folder from
// a fake update server on loopback. A stand-in for systemctl on PATH starts
// and stops the agent of the install base, so the updated agent really runs
// and answers /health (or does not, and is rolled back).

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

constexpr const char* kFakeSystemctl = R"SH(#!/bin/sh
# Stand-in for systemd: starts and stops the agent of the install base.
echo "$1 $2" >> "$ORVO_BASE/systemctl.log"
pidfile="$ORVO_BASE/agent.pid"
case "$1" in
  start)
    "$ORVO_BASE/current/runtime/orvo-agent" run >> "$ORVO_BASE/agent.log" 2>&1 < /dev/null &
    echo $! > "$pidfile" ;;
  stop)
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile"); rm -f "$pidfile"
    kill "$pid" 2>/dev/null
    i=0
    while [ $i -lt 300 ] && [ -e /proc/$pid ] && [ "$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null)" != Z ]; do
      sleep 0.05; i=$((i+1))
    done ;;
esac
)SH";

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    box.dir.Write("bin/systemctl", kFakeSystemctl);
    fs::permissions(box.dir / "bin/systemctl", fs::perms(0755));
    fs::create_directories(base / "current/runtime");
    fs::copy_file(ORVO_AGENT_BIN, base / "current/runtime/orvo-agent");
    box.dir.Write("base/current/version.json", R"({"version": "1.0.0"})");
  }

  ~UpdateE2E() override {
    // The agent the stand-in started, if it still runs.
    std::string pid = Slurp(base / "agent.pid");
    if (pid.empty()) return;
    ::kill(std::stoi(pid), SIGTERM);
    // It ends before its folders are removed; a zombie has ended.
    fs::path stat = "/proc/" + std::to_string(std::stoi(pid)) + "/stat";
    testing::Eventually([&] { return !fs::exists(stat) || Slurp(stat).find(") Z ") != std::string::npos; }, 20s);
  }

  void Publish(const std::vector<testing::ZipEntry>& entries, const std::function<void(json&)>& change = {}) {
    testing::WriteZip(box.dir / "pkg.zip", entries);
    std::string package = Slurp(box.dir / "pkg.zip");
    json manifest = {{"version", "2.0.0"}, {"url", "agent-2.0.0.zip"}, {"sha256", *util::Sha256Hex(package)},
                     {"signature", key.Sign(*util::Sha256Hex(package))}};
    if (change) change(manifest);
    server.On("GET /updates/latest.json", CloudReply::Json(200, manifest));
    server.On("GET /updates/agent-2.0.0.zip", CloudReply::Text(200, package, "application/zip"));
  }

  // Runs `orvo-agent update`; the exit status.
  std::optional<int> Update(std::map<std::string, std::string> extra = {}) {
    auto vars = box.Vars();
    vars["ORVO_HOME"] = (base / "current").string();
    vars["ORVO_BASE"] = base.string();
    vars["PORT"] = std::to_string(port);
    vars["PATH"] = (box.dir / "bin").string() + ":" + std::getenv("PATH");
    vars["ORVO_UPDATE_URL"] = server.url("/updates");
    vars["ORVO_UPDATE_PUBLIC_KEY"] = key.publicKey();
    for (const auto& [k, v] : extra) vars[k] = v;
    update = std::make_unique<ChildProcess>(ORVO_AGENT_BIN, std::vector<std::string>{"update"}, vars, out.path());
    return update->Wait(180s);
  }

  std::string Health() {
    http::HttpClient client({.timeout = 5s, .noProxy = true});
    auto r = client.Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/health"});
    return r && r->status == 200 ? r->body : "";
  }

  std::string Logs() { return update ? update->Stdout() + update->Stderr() + Slurp(base / "agent.log") : ""; }

  testing::Sandbox box;
  testing::TempDir out;
  fs::path base = box.dir / "base";
  int port = testing::FreePort();
  testing::SigningKey key{box.dir / "key"};
  testing::FakeCloud server;
  std::unique_ptr<ChildProcess> update;
};

TEST_F(UpdateE2E, SignedPackageIsSwappedInAndReportsHealthy) {
  Publish({{.name = "runtime/orvo-agent", .file = ORVO_AGENT_BIN, .mode = 0755},
           {.name = "ui/index.html", .content = "<p>2.0.0</p>"}});
  ASSERT_EQ(Update(), 0) << Logs();
  EXPECT_EQ(update->Stdout().substr(update->Stdout().rfind('{')), "{\"updated\":true,\"version\":\"2.0.0\"}\n");
  EXPECT_EQ(Slurp(base / "systemctl.log"), "stop orvo-agent.service\nstart orvo-agent.service\n");
  EXPECT_EQ(json::parse(Slurp(base / "current/version.json"))["version"], "2.0.0");
  EXPECT_EQ(Slurp(base / "previous/version.json"), R"({"version": "1.0.0"})");
  EXPECT_NE(Health().find("\"version\":\"2.0.0\""), std::string::npos);
  EXPECT_EQ(Slurp(base / "current/ui/index.html"), "<p>2.0.0</p>");
}

TEST_F(UpdateE2E, AgentThatNeverBecomesHealthyIsRolledBack) {
  Publish({{.name = "runtime/orvo-agent", .content = "#!/bin/sh\nexit 1\n", .mode = 0755}});
  ASSERT_EQ(Update({{"ORVO_UPDATE_HEALTH_TIMEOUT_MS", "300"}}), 1) << Logs();
  EXPECT_NE(Logs().find("Health check failed after update"), std::string::npos) << Logs();
  EXPECT_EQ(Slurp(base / "systemctl.log"),
            "stop orvo-agent.service\nstart orvo-agent.service\nstop orvo-agent.service\nstart orvo-agent.service\n");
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
  const std::vector<testing::ZipEntry> good = {{.name = "runtime/orvo-agent", .content = "x", .mode = 0755}};
  for (const Case& c : {
           Case{"tampered", good, [](json& m) { m["sha256"] = std::string(64, 'f'); },
                "SHA256 mismatch for update package"},
           Case{"bad signature", good, [&](json& m) { m["signature"] = key.Sign(std::string(64, 'f')); },
                "Signature mismatch for update package"},
           Case{"unsigned", good, [](json& m) { m.erase("signature"); }, "Signature missing from update manifest"},
           Case{"unsafe entry", {{.name = "../evil", .content = "x"}}, {}, "unsafe zip entry: ../evil"},
       }) {
    SCOPED_TRACE(c.name);
    Publish(c.entries, c.change);
    EXPECT_EQ(Update(), 1) << Logs();
    EXPECT_NE(Logs().find(c.error), std::string::npos) << Logs();
    EXPECT_FALSE(fs::exists(base / "systemctl.log"));
    EXPECT_EQ(Slurp(base / "current/version.json"), R"({"version": "1.0.0"})");
    EXPECT_FALSE(fs::exists(base / "evil"));
  }
}

}  // namespace
}  // namespace orvo
