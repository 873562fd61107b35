// Starts the real orvo-agent binary and talks to it over loopback.

#include <gtest/gtest.h>
#include <signal.h>

#include "child_process.h"
#include "net/client.h"
#include "raw_client.h"
#include "temp_dir.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

class AgentTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env(int port) {
    return {{"ORVO_HOME", home_.path().string()},
            {"PORT", std::to_string(port)},
            {"ORVO_UI_DIR", (home_ / "ui").string()},
            {"ORVO_SYNC_CONFIG_PATH", (home_ / "sync/config.json").string()},
            {"LOCALAPPDATA", (home_ / "local").string()},
            {"PROGRAMDATA", (home_ / "programdata").string()},
            {"ORVO_CONFIG_PROFILE", ""},
            {"PROXY_SHARED_SECRET", ""}};
  }
  TempDir home_, out_;
};

TEST_F(AgentTest, VersionAndUnknownCommand) {
  home_.Write("version.json", R"({"version": "1.4.2"})");
  for (const char* flag : {"version", "-v", "--version"}) {
    ChildProcess p(ORVO_AGENT_BIN, {flag}, Env(1), out_.path());
    EXPECT_EQ(p.Wait(10s), 0) << flag;
    EXPECT_EQ(p.Stdout(), "1.4.2\n") << flag;
  }
  ChildProcess unknown(ORVO_AGENT_BIN, {"frobnicate"}, Env(1), out_.path());
  EXPECT_EQ(unknown.Wait(10s), 2);
  EXPECT_EQ(unknown.Stderr(), "unknown command \"frobnicate\"\n");
}

TEST_F(AgentTest, ServesHealthAndUIThenStopsOnSigterm) {
  home_.Write("ui/index.html", "<!doctype html><p>kiosk</p>");
  home_.Write("sync/config.json", R"({"enabled": false, "setup_completed": true})");
  int port = testing::FreePort();
  ChildProcess agent(ORVO_AGENT_BIN, {"--some-flag"}, Env(port), out_.path());
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(testing::WaitForHTTP(base + "/health", 20s)) << agent.Stdout() << agent.Stderr();

  http::HttpClient client({});
  http::ClientRequest req;
  req.url = base + "/health";
  auto health = client.Do(req);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"ok\":true,\"setupCompleted\":true,\"syncEnabled\":false,\"version\":\"0.0.0\"}\n");
  EXPECT_EQ(health->headers.Get("Content-Type"), "application/json; charset=utf-8");
  req.url = base + "/anything/deep";
  EXPECT_EQ(client.Do(req)->body, "<!doctype html><p>kiosk</p>");
  req.method = "POST";
  req.url = base + "/kiosk/heartbeat";
  EXPECT_EQ(client.Do(req)->status, 204);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0);
  EXPECT_NE(agent.Stdout().find("[orvo-local] Shutdown signal received"), std::string::npos) << agent.Stdout();
  EXPECT_NE(agent.Stdout().find("[http] Service running on http://localhost:" + std::to_string(port)),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home_ / "logs"));
}

TEST_F(AgentTest, PortInUseLogsAndEndsWithZero) {
  int port = testing::FreePort();
  ChildProcess first(ORVO_AGENT_BIN, {"run"}, Env(port), out_.path());
  ASSERT_TRUE(testing::WaitForHTTP("http://127.0.0.1:" + std::to_string(port) + "/health", 20s));
  TempDir out2;
  ChildProcess second(ORVO_AGENT_BIN, {"serve"}, Env(port), out2.path());
  EXPECT_EQ(second.Wait(15s), 0);
  EXPECT_NE(second.Stderr().find("[orvo-local] HTTP server error"), std::string::npos) << second.Stderr();
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(15s), 0);
}

}  // namespace
}  // namespace orvo
