// The proxy route over real loopback HTTP against the fake cloud.

#include "cloud/proxy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/cert.h"
#include "cloud_sandbox.h"
#include "raw_client.h"
#include "recorder.h"
#include "server_harness.h"
#include "sync/config.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Call;
using testing::CloudReply;
using testing::CloudSandbox;
using testing::ServerHarness;

class ProxyTest : public ::testing::Test {
 protected:
  CloudSandbox box;
  ServerHarness agent{box.dir / "ui", [](httpapi::Server& s) { proxy::Register(s.Mux()); }};
};

TEST_F(ProxyTest, ForwardsWithCredentialAndWithoutHopByHopHeaders) {
  box.Enroll();
  box.cloud.On("POST /api/v1/echo", CloudReply::Text(201, "made", "application/vnd.test+json"));
  testing::RawConnection conn(agent.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send(
      "POST /proxy/api/v1/echo?x=1&y=%20z HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
      std::to_string(agent.port()) +
      "\r\n"
      "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\nTrailer: X-Sum\r\n"
      "Upgrade: websocket\r\nProxy-Authorization: Basic eDp5\r\nProxy-Authenticate: Basic\r\n"
      "Transfer-Encoding: chunked\r\nAccept-Encoding: gzip, br\r\n"
      "Authorization: Bearer from-the-caller\r\nX-Request-Id: r-17\r\nX-Multi: a\r\nX-Multi: b\r\n"
      "Idempotency-Key: patient_call:ab12\r\n"
      "Content-Type: application/json\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n"));
  std::string reply = conn.ReadUntil("made");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 201")) << reply;

  auto seen = box.cloud.Requests("POST /api/v1/echo");
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.target, "/api/v1/echo?x=1&y=%20z");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.headers.Get("Authorization"), "Bearer 12345678901234567890");
  EXPECT_EQ(r.headers.Get("X-Request-Id"), "r-17");
  EXPECT_EQ(r.headers.Get("Idempotency-Key"), "patient_call:ab12");  // the outbox's retries
  EXPECT_EQ(r.headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Host"), box.cloud.hostPort());
  for (const char* h :
       {"Connection", "Keep-Alive", "TE", "Trailer", "Upgrade", "Proxy-Authorization",
        "Proxy-Authenticate", "Transfer-Encoding", "Accept-Encoding"})
    EXPECT_FALSE(r.headers.Has(h)) << h;
}

TEST_F(ProxyTest, TargetPathsAndMethods) {
  box.cloud.On("GET /*",
               [](const testing::CloudRequest& r) { return CloudReply::Text(200, r.target); });
  box.cloud.On("DELETE /*",
               [](const testing::CloudRequest& r) { return CloudReply::Text(200, r.target); });
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* backendTarget;
  };
  for (Case c : {Case{"GET", "/proxy/", 200, "/"},
                 {"GET", "/proxy/api/v1/x?y=1", 200, "/api/v1/x?y=1"},
                 {"GET", "/proxy/a%2Fb/%C3%BC?q=%20", 200, "/a%2Fb/%C3%BC?q=%20"},
                 {"DELETE", "/proxy/api/v1/item/7", 200, "/api/v1/item/7"},
                 // An escaped prefix would let the rest become the URL's authority.
                 {"GET", "/proxy%2f@127.0.0.2/x", 400, nullptr}}) {
    size_t before = box.cloud.Requests().size();
    auto res = Call(c.method, agent.url(c.path));
    EXPECT_EQ(res.status, c.status) << c.path << " " << res.body;
    if (c.backendTarget) {
      EXPECT_EQ(res.body, c.backendTarget) << c.path;
    } else {
      EXPECT_EQ(box.cloud.Requests().size(), before) << c.path << " reached the backend";
    }
  }
}

TEST_F(ProxyTest, RepliesCarryStatusBodyAndOnlyContentType) {
  struct Case {
    int status;
    const char* contentType;
    const char* body;
  };
  for (Case c : {Case{200, "application/json", "{\"ok\":true}"},
                 {302, "text/html", "<a>moved</a>"},
                 {404, "text/plain", "nope"},
                 {500, "application/json", "{\"error\":\"boom\"}"},
                 {503, nullptr, "busy"},
                 {204, "text/plain", ""}}) {
    CloudReply reply;
    reply.status = c.status;
    reply.body = c.body;
    if (c.contentType) reply.Header("Content-Type", c.contentType);
    reply.Header("Location", "http://127.0.0.1:1/elsewhere")
        .Header("Set-Cookie", "session=1")
        .Header("X-Backend-Secret", "s")
        .Header("Cache-Control", "no-store");
    box.cloud.Queue("GET /api/v1/thing", reply);
    auto res = Call("GET", agent.url("/proxy/api/v1/thing"));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Type"), c.contentType ? c.contentType : "") << c.status;
    for (const char* h : {"Location", "Set-Cookie", "X-Backend-Secret", "Cache-Control"})
      EXPECT_FALSE(res.headers.Has(h)) << c.status << " " << h;
  }
  EXPECT_EQ(box.cloud.Requests().size(), 6u) << "the redirect was not followed";
}

TEST_F(ProxyTest, CallerAuthorizationPassesOnlyWithoutCredential) {
  box.cloud.On("GET /api/v1/me", [](const testing::CloudRequest& r) {
    return CloudReply::Text(200, r.headers.Get("Authorization"));
  });
  http::Headers h;
  h.Set("Authorization", "Bearer caller");
  EXPECT_EQ(Call("GET", agent.url("/proxy/api/v1/me"), "", h).body, "Bearer caller");
  EXPECT_EQ(Call("GET", agent.url("/proxy/api/v1/me")).body, "");
  ASSERT_TRUE(cert::SaveToken("stored"));
  EXPECT_EQ(Call("GET", agent.url("/proxy/api/v1/me"), "", h).body, "Bearer stored");
}

TEST_F(ProxyTest, Purge401RulesAndAllowlist) {
  struct Case {
    const char* method;
    const char* path;
    bool enrolled;
    bool purge;
    const char* log;
  };
  const Case cases[] = {
      {"GET", "/proxy/api/v1/outbound/ruecksaetze/pending", true, true,
       "401 triggering terminal identity purge"},
      {"GET", "/proxy/api/v1/client/heartbeat", true, true,
       "401 triggering terminal identity purge"},
      {"POST", "/proxy/api/v1/client/heartbeat/", true, false,
       "401; terminal identity purge skipped (allowlisted route)"},
      {"POST", "/proxy/api/v1/abrechnung/sync/kvdt?part=2", true, false,
       "401; terminal identity purge skipped (allowlisted route)"},
      {"POST", "/proxy/api/v1/patient/call", true, true, "401 triggering terminal identity purge"},
      {"PUT", "/proxy/api/v1/document/classify", true, true,
       "401 triggering terminal identity purge"},
      {"GET", "/proxy/api/v1/anything", false, false, nullptr},
  };
  box.cloud.On("GET /*", CloudReply::Json(401, {{"error", "Unauthorized"}}));
  box.cloud.On("POST /*", CloudReply::Json(401, {{"error", "Unauthorized"}}));
  box.cloud.On("PUT /*", CloudReply::Json(401, {{"error", "Unauthorized"}}));
  for (const auto& c : cases) {
    fs::remove_all(box.Home() / "logs");
    if (c.enrolled) box.Enroll();
    auto res = Call(c.method, agent.url(c.path), c.method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(res.status, 401) << c.path;
    EXPECT_EQ(res.body, "{\"error\":\"Unauthorized\"}") << c.path;
    EXPECT_EQ(box.Purged(), c.purge || !c.enrolled) << c.method << " " << c.path;
    std::string log = box.Log("proxy.log");
    if (c.log) {
      std::string path = proxy::normalizePathname(std::string(c.path).substr(6));
      EXPECT_NE(log.find(std::string("\"message\":\"") + c.log + "\",\"meta\":{\"backendPath\":\"" +
                         path + "\",\"method\":\"" + c.method + "\"}"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "");
    }
    EXPECT_EQ(box.Log("terminalidentitypurge.log").empty(), !(c.purge && c.enrolled)) << c.path;
  }
}

TEST_F(ProxyTest, BackendUnreachableOrNotConfigured) {
  box.Enroll();
  box.env.Set("BACKEND_PORT", std::to_string(testing::FreePort()));
  auto res = Call("GET", agent.url("/proxy/api/v1/x"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  std::string log = box.Log("proxy.log");
  EXPECT_NE(
      log.find("\"level\":\"error\",\"message\":\"Error in proxy request\",\"meta\":{\"error\":"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Connection refused"), std::string::npos) << log;

  box.env.Set("BACKEND_HOST", " / ");
  res = Call("GET", agent.url("/proxy/api/v1/x"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error\n");
  EXPECT_FALSE(box.Purged()) << "a failed call never purges";
}

TEST_F(ProxyTest, RemoteCallerIsRefusedByTheGuard) {
  http::Router mux;
  proxy::Register(mux);
  testing::Recorder w;
  mux.Serve(testing::MakeRequest("GET", "/proxy/api/v1/x", "192.168.1.5:40000"), w);
  EXPECT_EQ(w.code, 403);
  EXPECT_TRUE(box.cloud.Requests().empty());
}

}  // namespace
}  // namespace orvo
