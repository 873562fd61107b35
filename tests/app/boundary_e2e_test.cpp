// The real agent binary against what a web page open in the kiosk browser, or
// a caller on this machine that means harm, can send: a rebound host name, a
// cross-site write, bodies to routes that take none, and fields far longer
// than any real one. The agent answers or refuses each and goes on.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "agent_process.h"
#include "core/json.h"
#include "env_guard.h"
#include "fake_cloud.h"
#include "net/url.h"
#include "raw_client.h"
#include "sandbox.h"
#include "temp_dir.h"
#include "wait.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CloudReply;
using testing::TempDir;

// One answer taken apart by Exchange. The status stays 0 when the reply does not begin with an
// HTTP/1.1 status line, so a dropped connection never matches an expected status.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// The resident memory of a process in KiB, from /proc.
long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // For a line such as "VmRSS:   5120 kB", substr(6) drops the label and stol skips the blanks and
  // stops before the unit, which gives 5120.
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  // Reached when the process is gone or its status has no such line.
  return -1;
}

// The constructor prepares the cloud, the credential, the UI and the folders, but starts nothing,
// so that each test can pass its own variables to Start.
class BoundaryE2E : public ::testing::Test {
 protected:
  BoundaryE2E() {
    cloud.UseAsBackend(env);
    cloud.On("POST /api/v1/client/heartbeat", CloudReply::Json(200, json::object()));
    cloud.On("GET /api/v1/echo", CloudReply::Json(200, {{"ok", true}}));
    box.dir.Write("home/certificate-token.json", R"({"token":"term-7f3a"})");
    box.dir.Write("ui/index.html", "<!doctype html><title>kiosk</title>");
    box.dir.Write("ui/assets/app.js", "console.log(1)");
    fs::create_directories(box.dir / "gdt");
    // The name gdt_folder also serves as a marker: if it shows up in an answer, the configuration
    // has leaked.
    box.WriteSyncConfig(json{{"enabled", true}, {"gdt_folder", (box.dir / "gdt").string()}}.dump(2));
  }

  // A failed ASSERT_TRUE leaves only this function, not the test that called it. The UI folder is
  // set last and replaces any value the caller gave.
  void Start(std::map<std::string, std::string> extra = {}) {
    extra["ORVO_UI_DIR"] = (box.dir / "ui").string();
    agent = std::make_unique<testing::AgentProcess>(ORVO_AGENT_BIN, box, out.path(), extra);
    ASSERT_TRUE(agent->up()) << agent->Logs();
  }

  std::string Own() const { return fmt::format("localhost:{}", agent->port()); }
  std::string OwnOrigin() const { return fmt::format("http://localhost:{}", agent->port()); }

  // Builds the request by hand, so that Host and Origin can be anything at all. An empty host
  // leaves the header out. Each line in fields must end with CRLF, because the next header or the
  // closing blank line follows directly.
  Reply Exchange(const std::string& method, const std::string& target, const std::string& host,
                 const std::string& fields = "", const std::string& body = "") {
    testing::RawConnection c(agent->port());
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    if (!host.empty()) raw += "Host: " + host + "\r\n";
    raw += fields;
    // A POST without a body still announces a length of 0.
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Asking for the close lets ReadAll finish when the agent hangs up, instead of waiting for
    // more on an open connection.
    raw += "Connection: close\r\n\r\n" + body;
    c.Send(raw);
    std::string all = c.ReadAll(30s);
    Reply r;
    size_t end = all.find("\r\n\r\n");
    // Without a blank line, end is npos and the whole reply becomes the head.
    r.head = all.substr(0, end);
    if (end != std::string::npos) r.body = all.substr(end + 4);
    // The prefix has 9 characters, so atoi starts at the status digits: "HTTP/1.1 421 ..." gives
    // 421.
    if (all.starts_with("HTTP/1.1 ")) r.status = std::atoi(all.c_str() + 9);
    return r;
  }

  json SyncConfigOnDisk() const {
    // Reads the file and not the route, so a refused write is judged by what was really stored.
    // The false keeps parse from throwing on a damaged file.
    std::ifstream in(box.SyncConfigFile());
    return json::parse(in, nullptr, false);
  }

  // Run after a hostile request to show that the agent still serves. The log in the failure
  // message is cut, as these tests send very long texts.
  void ExpectAlive() {
    Reply r = Exchange("GET", "/health", Own());
    EXPECT_EQ(r.status, 200) << agent->Logs().substr(0, 2000);
  }

  // Members are destroyed from the last to the first, so the agent ends before the folders and the
  // fake cloud it uses.
  testing::EnvGuard env;
  testing::FakeCloud cloud;
  testing::Sandbox box;
  TempDir out;
  std::unique_ptr<testing::AgentProcess> agent;
};

TEST_F(BoundaryE2E, AReboundHostNameReachesNothing) {
  Start({{"ORVO_ALLOWED_HOSTS", "kiosk.praxis.lan"}});
  // With DNS rebinding, the browser believes it talks to this name while the connection reaches
  // the loopback port. Origin and Host then agree, so only the Host value gives the request away.
  std::string evil = fmt::format("attacker.example:{}", agent->port());
  std::string evilOrigin = "http://" + evil;
  // The targets cover the configuration, the proxy, the page, an asset and even the health route;
  // none may answer under a foreign name.
  for (const char* target : {"/sync/config", "/proxy/api/v1/echo", "/", "/assets/app.js", "/health"}) {
    Reply r = Exchange("GET", target, evil, "Origin: " + evilOrigin + "\r\n");
    EXPECT_EQ(r.status, 421) << target;
    EXPECT_EQ(r.body.find("gdt_folder"), std::string::npos) << target;
    EXPECT_EQ(r.head.find("Access-Control-Allow-Origin"), std::string::npos) << target;
  }
  Reply write = Exchange("POST", "/sync/config", evil, "Origin: " + evilOrigin + "\r\n", R"({"enabled":false})");
  EXPECT_EQ(write.status, 421);
  EXPECT_EQ(SyncConfigOnDisk()["enabled"], true);
  // An empty list shows that the refusal came before the proxy passed anything on.
  EXPECT_TRUE(cloud.Requests("GET /api/v1/echo").empty()) << "nothing forwarded with the credential";

  // The terminal's own names reach everything.
  std::string own = http::LocalHostName();
  for (std::string host : {Own(), fmt::format("127.0.0.1:{}", agent->port()), std::string("localhost"),
                           fmt::format("kiosk.praxis.lan:{}", agent->port()), own}) {
    // The host name may come back empty, and Exchange would then send no Host header, which is a
    // different case.
    if (host.empty()) continue;
    EXPECT_EQ(Exchange("GET", "/sync/config", host).status, 200) << host;
    EXPECT_EQ(Exchange("GET", "/assets/app.js", host).status, 200) << host;
  }
  EXPECT_EQ(Exchange("GET", "/proxy/api/v1/echo", Own()).status, 200);
  // Exactly one request arrived in the whole test, the one sent under the terminal's own name.
  EXPECT_EQ(cloud.Requests("GET /api/v1/echo").size(), 1u);
}

TEST_F(BoundaryE2E, CrossSiteWritesAreRefusedAndTheKiosksOwnAreTaken) {
  Start();
  const std::string off = R"({"enabled":false})";
  struct Case { std::string origin; int status; };
  std::vector<Case> foreign = {
      {"https://evil.example", 403},
      {"null", 403},
      {OwnOrigin() + "1", 403},                // only starts like the terminal's
      {OwnOrigin() + ".evil.example", 403},
      {"https" + OwnOrigin().substr(4), 403},  // another scheme
  };
  for (const auto& c : foreign) {
    // A browser sends a text/plain POST to another site without asking first, so the write itself
    // has to be refused; a missing CORS header would only hide the answer.
    Reply r = Exchange("POST", "/sync/config", Own(), "Origin: " + c.origin + "\r\nContent-Type: text/plain\r\n", off);
    EXPECT_EQ(r.status, c.status) << c.origin;
    EXPECT_EQ(r.head.find("Access-Control-Allow-Origin"), std::string::npos) << c.origin;
    // The preflight must not grant the origin anything either.
    Reply pre = Exchange("OPTIONS", "/sync/config", Own(),
                         "Origin: " + c.origin + "\r\nAccess-Control-Request-Method: POST\r\n");
    EXPECT_EQ(pre.head.find("Access-Control-Allow-Origin"), std::string::npos) << c.origin;
  }
  // Checked once after all the foreign origins: a single accepted write would have left false
  // here.
  EXPECT_EQ(SyncConfigOnDisk()["enabled"], true);

  // The same body from the kiosk's own page, and from a program without an Origin.
  Reply own = Exchange("POST", "/sync/config", Own(), "Origin: " + OwnOrigin() + "\r\nContent-Type: text/plain\r\n", off);
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.head.find("Access-Control-Allow-Origin: " + OwnOrigin()), std::string::npos);
  EXPECT_EQ(SyncConfigOnDisk()["enabled"], false);
  // Without an Origin header the write is accepted. It also sets the value back to true, so the
  // last check sees a real change.
  EXPECT_EQ(Exchange("POST", "/sync/config", Own(), "", R"({"enabled":true})").status, 200);
  EXPECT_EQ(SyncConfigOnDisk()["enabled"], true);
}

TEST_F(BoundaryE2E, BodiesToRoutesThatTakeNoneCostNoMemory) {
  Start();
  ExpectAlive();
  // Measured after one request has been served, so the cost of the first request is not counted as
  // growth.
  long before = ResidentKiB(agent->process().pid());
  // Eight callers each announce 48 MiB to /health and push as much as the
  // agent lets them.
  std::vector<std::thread> callers;
  // Atomic because the eight threads count at the same time.
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      testing::RawConnection c(agent->port());
      // Announces 48 MiB (50331648 bytes) and ends the header without sending any of the body.
      c.Send(fmt::format("POST /health HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", Own(), 48u << 20));
      // The answer comes before any body byte was sent.
      if (c.ReadUntil("\r\n\r\n", 5s).starts_with("HTTP/1.1 413")) ++refused;
      std::string chunk(1u << 20, 'b');
      // Sends at most 40 chunks of 1 MiB and stops at the first failed send. The announced 48 MiB
      // are thus never completed, and the agent cannot treat the request as whole.
      for (int n = 0; n < 40 && c.Send(chunk); ++n) {
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused.load(), 8);
  long after = ResidentKiB(agent->process().pid());
  // The callers could push up to 8 x 40 = 320 MiB. Growth below 16 MiB (in KiB here) shows that
  // the bodies were not kept.
  EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
  ExpectAlive();
}

TEST_F(BoundaryE2E, LongFieldsOnEveryJSONRouteAreAnsweredAndLoggedShort) {
  Start();
  const std::string huge(100000, 'a');
  // The eight backslashes in the source are four in the JSON text and two once it is parsed.
  const std::string unc = "\\\\\\\\" + std::string(100000, 'n');  // JSON text of \\nnnn...
  struct Case { const char* target; std::string body; };
  // Beside long strings there is a body of 100000 nested arrays, which would exhaust the stack of
  // a parser that recurses without a limit, and one field of a million characters.
  std::vector<Case> cases = {
      {"/sync/smb", R"({"unc":")" + unc + R"(","user":"u","password":"p"})"},
      {"/sync/smb", R"({"unc":"\\\\nas\\daten","user":")" + huge + R"(","password":"p"})"},
      {"/sync/config", R"({"gdt_folder":")" + huge + R"("})"},
      {"/sync/pick-folder", R"({"initialPath":")" + huge + R"("})"},
      {"/t2med/auth", R"({"host":")" + huge + R"(","username":"u","password":"p","apiKey":"k","stationName":"s"})"},
      {"/t2med/requestCheckin", R"({"note":")" + huge + R"("})"},
      {"/register-certificate", R"({"token":")" + huge + R"("})"},
      {"/kiosk/heartbeat", R"({"x":")" + huge + R"("})"},
      {"/staff/code", R"({"newCode":")" + huge + R"("})"},
      {"/staff/check", R"({"code":")" + huge + R"("})"},
      {"/sync/config", std::string(100000, '[') + std::string(100000, ']')},
      {"/t2med/auth", R"({"host":")" + std::string(1000000, 'h') + R"("})"},
  };
  for (const auto& c : cases) {
    Reply r = Exchange("POST", c.target, Own(), "Content-Type: application/json\r\n", c.body);
    // Either refusal will do: 400 for a field or a structure, 413 for the size of the body.
    EXPECT_TRUE(r.status == 400 || r.status == 413) << c.target << ": " << r.status << " " << r.body.substr(0, 200);
    ExpectAlive();
  }
  // Within the field bound, the share path check still answers plainly.
  std::string longUnc = R"({"unc":"\\\\)" + std::string(15000, 'n') + R"(","user":"u","password":"p"})";
  // After parsing, the path is two backslashes and 15000 letters with no share behind the server
  // name, hence 422. The body is read as JSON although no Content-Type was sent.
  Reply r = Exchange("POST", "/sync/smb", Own(), "", longUnc);
  EXPECT_EQ(r.status, 422) << r.body.substr(0, 200);
  EXPECT_NE(r.body.find("Ungueltiger Netzwerkpfad"), std::string::npos) << r.body.substr(0, 200);
  ExpectAlive();

  std::uintmax_t logBytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(box.Home() / "logs"))
    if (e.is_regular_file()) logBytes += e.file_size();
  // The requests above carried more than 2 MB, so a log below 64 KiB means that the values were
  // cut or left out.
  EXPECT_LT(logBytes, 64u << 10);
  EXPECT_EQ(box.Logs().find(std::string(1000, 'n')), std::string::npos);
}

TEST_F(BoundaryE2E, TheProxyKeepsTheSharedSecretToItself) {
  Start({{"PROXY_SHARED_SECRET", "s3cret-of-the-terminal"}});
  // The caller presents the right secret, so the request goes through and the test can look at
  // what was forwarded.
  Reply r = Exchange("GET", "/proxy/api/v1/echo", Own(), "X-Orvo-Proxy-Secret: s3cret-of-the-terminal\r\n");
  EXPECT_EQ(r.status, 200);
  auto seen = cloud.Requests("GET /api/v1/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.Has("x-orvo-proxy-secret"));
  // The terminal's own credential from certificate-token.json is added on the way to the cloud.
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer term-7f3a");
}

}  // namespace
}  // namespace orvo
