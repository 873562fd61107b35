// Starts the real orvo-agent binary and talks to it over loopback.

#include <gtest/gtest.h>
#include <signal.h>

#include "agent_process.h"
#include "core/json.h"
#include "child_process.h"
#include "net/client.h"
#include "sandbox.h"
#include "temp_dir.h"
#include "wait.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::ChildProcess;
using testing::TempDir;

// GoogleTest builds a new fixture object for each test, so every test starts with its own box_ and
// out_. The child processes are locals of the test bodies and are therefore destroyed before these
// folders are.
class AgentTest : public ::testing::Test {
 protected:
  testing::Sandbox box_;
  TempDir out_;
};

TEST_F(AgentTest, VersionAndUnknownCommand) {
  // This file is where the printed number comes from. ServesHealthAndUIThenStopsOnSigterm writes
  // none, and its health body carries 0.0.0.
  box_.dir.Write("home/version.json", R"({"version": "1.4.2"})");
  for (const char* flag : {"version", "-v", "--version"}) {
    ChildProcess p(ORVO_AGENT_BIN, {flag}, box_.Vars(), out_.path());
    EXPECT_EQ(p.Wait(10s), 0) << flag;
    // The match is exact, so the version must stand alone on one line, and text left in out_ by an
    // earlier pass would fail it.
    EXPECT_EQ(p.Stdout(), "1.4.2\n") << flag;
  }
  ChildProcess unknown(ORVO_AGENT_BIN, {"frobnicate"}, box_.Vars(), out_.path());
  // Status 2 stands for a wrong command line. The staff-code usage errors below end with it too.
  EXPECT_EQ(unknown.Wait(10s), 2);
  EXPECT_EQ(unknown.Stderr(), "unknown command \"frobnicate\"\n");
}

TEST_F(AgentTest, WatchdogRunsUntilSigterm) {
  // Both words must start the same command and log the same line.
  for (const char* word : {"watchdog", "supervise"}) {
    auto vars = box_.Vars();
    vars["ORVO_CHECK_TEST_MODE"] = "1";
    ChildProcess p(ORVO_AGENT_BIN, {word}, vars, out_.path());
    // It logs its start, then waits 15 s before the first check.
    ASSERT_TRUE(testing::Eventually([&] { return p.Stdout().find("Orvo Local watchdog started") != std::string::npos; },
                                    10s))
        << word << ": " << p.Stdout() << p.Stderr();
    // The start line alone would also fit a program that prints it and exits, so the process must
    // still be there before it is signalled.
    EXPECT_TRUE(p.Running());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0) << word;
    // Comparing the whole output shows that no check ran in this short time and that the shutdown
    // prints nothing.
    EXPECT_EQ(p.Stdout(), "[watchdog] Orvo Local watchdog started\n") << word;
  }
}

TEST_F(AgentTest, ServesHealthAndUIThenStopsOnSigterm) {
  box_.dir.Write("home/ui/index.html", "<!doctype html><p>kiosk</p>");
  // Both values come back in the health body below as syncEnabled and setupCompleted.
  box_.WriteSyncConfig(R"({"enabled": false, "setup_completed": true})");
  // The extra flag is one the agent need not know; it must serve all the same.
  AgentProcess running(ORVO_AGENT_BIN, box_, out_.path(), {}, {"--some-flag"});
  ASSERT_TRUE(running.up()) << running.Logs();
  ChildProcess& agent = running.process();
  std::string base = running.url("");

  http::HttpClient client({});
  http::ClientRequest req;
  req.url = base + "/health";
  auto health = client.Do(req);
  ASSERT_TRUE(health);
  // The body is compared as text, so the order of the members and the final line feed count as
  // well.
  EXPECT_EQ(health->body, "{\"ok\":true,\"setupCompleted\":true,\"syncEnabled\":false,\"version\":\"0.0.0\"}\n");
  EXPECT_EQ(health->headers.Get("Content-Type"), "application/json; charset=utf-8");
  // No file has this path. The page answers with index.html, so a deep link into the kiosk works.
  req.url = base + "/anything/deep";
  EXPECT_EQ(client.Do(req)->body, "<!doctype html><p>kiosk</p>");
  req.method = "POST";
  req.url = base + "/kiosk/heartbeat";
  EXPECT_EQ(client.Do(req)->status, 204);
  req.method = "GET";
  // Without any parameters the intake is refused, and the refusal is an HTML page instead of JSON.
  req.url = base + "/fhir/intake";
  auto intake = client.Do(req);
  ASSERT_TRUE(intake);
  EXPECT_EQ(intake->status, 400);
  EXPECT_EQ(intake->headers.Get("Content-Type"), "text/html; charset=utf-8");

  agent.Signal(SIGTERM);
  // The exit is awaited before the output is read, so the lines of the shutdown are already there.
  EXPECT_EQ(agent.Wait(15s), 0);
  EXPECT_NE(agent.Stdout().find("[orvo-local] Shutdown signal received"), std::string::npos) << agent.Stdout();
  EXPECT_NE(agent.Stdout().find("[http] Service running on http://localhost:" +
                                std::to_string(running.port())),
            std::string::npos);
  // The FHIR poller starts although the folder sync is switched off in this configuration.
  EXPECT_NE(agent.Stdout().find("[fhir] FHIR-Send-Poller gestartet"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(box_.Home() / "logs"));
}

TEST_F(AgentTest, NfcStatusAnswersAndTheTapLoopEndsWithTheServer) {
  // A filter no reader matches keeps the loop away from any reader there is.
  AgentProcess running(ORVO_AGENT_BIN, box_, out_.path(),
                       {{"NFC_ENABLED", "true"}, {"NFC_READER_NAME", "Kein Solcher Leser"}});
  ASSERT_TRUE(running.up()) << running.Logs();
  http::HttpClient client({});
  http::ClientRequest req;
  req.url = running.url("/nfc/status");
  json status;
  // The tap loop runs beside the server, so early answers may still have an empty lastError. The
  // lambda leaves the last parsed answer in status for the checks below.
  ASSERT_TRUE(testing::Eventually([&] {
    auto res = client.Do(req);
    if (!res || res->status != 200) return false;
    status = json::parse(res->body);
    return !status["lastError"].get<std::string>().empty();
  }, 10s)) << running.Logs();
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["readerPresent"], false);
  EXPECT_FALSE(status.contains("lastTapAt"));
  std::string err = status["lastError"];
  // Which text appears depends on the machine: no PC/SC service to connect to, readers whose names
  // do not match, or a service without a reader.
  EXPECT_TRUE(err.starts_with("SCardEstablishContext: ") ||
              err == "kein Reader passt auf NFC_READER_NAME=\"Kein Solcher Leser\"" ||
              err == "kein PC/SC-Reader angeschlossen")
      << err;
  // The stop must also end the tap loop, which is in its error state here; a loop that kept the
  // process alive would exceed the 15 s.
  running.process().Signal(SIGTERM);
  EXPECT_EQ(running.process().Wait(15s), 0);
}

TEST_F(AgentTest, NfcSwitchedOffIsLoggedAndShown) {
  AgentProcess running(ORVO_AGENT_BIN, box_, out_.path());
  ASSERT_TRUE(running.up()) << running.Logs();
  http::HttpClient client({});
  http::ClientRequest req;
  req.url = running.url("/nfc/status");
  auto res = client.Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"enabled":false,"lastError":"","readerName":"","readerPresent":false})"
                       "\n");
  // The log line may reach the captured output later than the HTTP answer, hence the polling.
  EXPECT_TRUE(testing::Eventually([&] {
    return running.process().Stdout().find("[nfc] NFC-Reader deaktiviert (NFC_ENABLED=false)") != std::string::npos;
  }));
}

// The administrator's way out of a forgotten staff code: the command names
// the file it looked at, so a run with the wrong environment shows.
TEST_F(AgentTest, StaffCodeResetRemovesTheCode) {
  // The test works out the path itself, and each message must name exactly this file.
  std::filesystem::path file = box_.ProxyConfigDir() / "staff-code.json";
  std::string where = " (" + file.string() + ").\n";
  ChildProcess none(ORVO_AGENT_BIN, {"staff-code", "reset"}, box_.Vars(), out_.path());
  // Having nothing to remove counts as success, so the command can be repeated.
  EXPECT_EQ(none.Wait(10s), 0);
  EXPECT_EQ(none.Stdout(), "No staff code is set" + where);

  // Write is given a path relative to the sandbox root, so the absolute one is converted first. An
  // empty object is enough, because the reset does not need a valid code in the file.
  box_.dir.Write(file.lexically_relative(box_.dir.path()), "{}");
  ChildProcess reset(ORVO_AGENT_BIN, {"staff-code", "reset"}, box_.Vars(), out_.path());
  EXPECT_EQ(reset.Wait(10s), 0);
  EXPECT_EQ(reset.Stdout(), "Staff code removed (" + file.string() +
                                "). The kiosk asks for a new one when it starts next.\n");
  EXPECT_FALSE(std::filesystem::exists(file));

  // One case each for a missing word, a wrong word and a word too many. The size printed on
  // failure (1, 2 or 3) tells them apart.
  for (std::vector<std::string> args : {std::vector<std::string>{"staff-code"}, {"staff-code", "show"},
                                         {"staff-code", "reset", "now"}}) {
    ChildProcess usage(ORVO_AGENT_BIN, args, box_.Vars(), out_.path());
    EXPECT_EQ(usage.Wait(10s), 2) << args.size();
    EXPECT_EQ(usage.Stderr(), "usage: orvo-agent staff-code reset\n");
  }
}

// The staff code over the real server: set, checked, refused, and nowhere
// in what the agent printed or logged.
TEST_F(AgentTest, StaffCodeRoutesKeepTheCodeOutOfTheLogs) {
  // Declared outside the block, so the text is still there after the agent object is gone.
  std::string logs;
  {
    AgentProcess running(ORVO_AGENT_BIN, box_, out_.path());
    ASSERT_TRUE(running.up()) << running.Logs();
    http::HttpClient client({});
    // Returns the status, or -1 when no answer came, so a lost connection fails the comparison
    // instead of ending the test through an empty result.
    auto call = [&](const char* method, const char* path, std::string body = "") {
      http::ClientRequest req;
      req.method = method;
      req.url = running.url(path);
      req.body = std::move(body);
      if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
      auto res = client.Do(req);
      return res ? res->status : -1;
    };
    EXPECT_EQ(call("GET", "/staff/code"), 200);
    EXPECT_EQ(call("POST", "/staff/code", R"({"newCode":"739184265"})"), 200);
    // The order matters. The right code passes, one wrong code gets 403, and from then on even the
    // right code gets 429, both for a check and for a change of the code.
    EXPECT_EQ(call("POST", "/staff/check", R"({"code":"739184265"})"), 200);
    EXPECT_EQ(call("POST", "/staff/check", R"({"code":"582039471"})"), 403);
    EXPECT_EQ(call("POST", "/staff/check", R"({"code":"739184265"})"), 429);
    EXPECT_EQ(call("POST", "/staff/code", R"({"code":"739184265","newCode":"610593827"})"), 429);
    running.process().Signal(SIGTERM);
    EXPECT_EQ(running.process().Wait(15s), 0);
    // Taken after the exit, so it holds what the agent wrote while stopping. Both the process
    // output and the log files are searched.
    logs = running.Logs() + box_.Logs();
  }
  std::filesystem::path file = box_.ProxyConfigDir() / "staff-code.json";
  // The mask keeps the nine permission bits and the special bits; what remains must be 0600,
  // readable and writable by the owner alone.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  json stored = json::parse(testing::Slurp(file));
  // Shows that the logs were captured at all; with an empty text the searches below would pass
  // without proving anything.
  EXPECT_NE(logs.find("Staff code set"), std::string::npos) << logs;
  // The list has the accepted code, the wrong one, the new one refused with 429, and the stored
  // hash and salt.
  for (std::string secret : {std::string("739184265"), std::string("582039471"), std::string("610593827"),
                             stored["hash"].get<std::string>(), stored["salt"].get<std::string>()})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(AgentTest, PortInUseLogsAndEndsWithZero) {
  AgentProcess first(ORVO_AGENT_BIN, box_, out_.path());
  ASSERT_TRUE(first.up()) << first.Logs();
  // The second process gets a folder of its own, so its output does not mix with that of the
  // first.
  TempDir out2;
  auto vars = box_.Vars();
  vars["PORT"] = std::to_string(first.port());
  ChildProcess second(ORVO_AGENT_BIN, {"serve"}, vars, out2.path());
  // A port that is taken ends the program with status 0; only the error line tells this from a
  // normal stop.
  EXPECT_EQ(second.Wait(15s), 0);
  EXPECT_NE(second.Stderr().find("[orvo-local] HTTP server error"), std::string::npos) << second.Stderr();
  // SIGINT must end the agent as cleanly as SIGTERM does in the other tests.
  first.process().Signal(SIGINT);
  EXPECT_EQ(first.process().Wait(15s), 0);
}

}  // namespace
}  // namespace orvo
