// The proxy when the backend misbehaves: slow, gone, garbage, big bodies,
// concurrent 401s, bodies over the server's cap.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud/cert.h"
#include "cloud/identity.h"
#include "cloud/proxy.h"
#include "cloud_sandbox.h"
#include "httpapi/guard.h"
#include "httpapi/json_io.h"
#include "raw_client.h"
#include "server_harness.h"
#include "sync/config.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::CloudReply;
using testing::CloudSandbox;
using testing::ServerHarness;

// Learns when a purge has finished: its last hook runs just before the log line.
class PurgeWatch {
 public:
  PurgeWatch() {
    identity::SetPurgeHooks({.clearSmbMapping = [this] {
      std::lock_guard lk(mu_);
      if (++count_ == 1) done_.set_value();
    }});
  }
  ~PurgeWatch() { identity::SetPurgeHooks({}); }
  bool Wait(std::chrono::milliseconds timeout) {
    return future_.wait_for(timeout) == std::future_status::ready;
  }
  int count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  int count_ = 0;
  std::promise<void> done_;
  std::future<void> future_ = done_.get_future();
};

TEST(ProxyFaults, CallerHangsUpTheBackendCallStillCompletes) {
  CloudSandbox box;
  ServerHarness agent(box.dir / "ui", [](httpapi::Server& s) { proxy::Register(s.Mux()); });
  ASSERT_TRUE(cert::SaveToken("tok"));
  PurgeWatch purge;
  box.cloud.On("GET /api/v1/slow", CloudReply::Json(401, {{"error", "gone"}}).Delay(300ms));
  {
    testing::RawConnection conn(agent.port());
    ASSERT_TRUE(conn.Send("GET /proxy/api/v1/slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(box.cloud.WaitForRequests(1, 5s));
  }  // the caller is gone before the backend answers
  EXPECT_TRUE(purge.Wait(10s)) << "the 401 that came after the caller left still purged";
  EXPECT_EQ(cert::LoadToken(), "");
}

TEST(ProxyFaults, BackendSlowerThanTheClientLimit) {
  CloudSandbox box;
  http::HttpClient quick({.timeout = 200ms, .followRedirects = false});
  ServerHarness agent(box.dir / "ui", [&](httpapi::Server& s) {
    s.Mux().Handle("/proxy/", httpapi::Guard(proxy::Handler(quick), httpapi::kProxyBody));
  });
  ASSERT_TRUE(cert::SaveToken("tok"));
  box.cloud.On("GET /api/v1/slow", CloudReply::Json(401, {}).Delay(30s));  // cut short at teardown
  auto res = Call("GET", agent.url("/proxy/api/v1/slow"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error\n");
  std::string log = box.Log("proxy.log");
  EXPECT_NE(log.find("Error in proxy request"), std::string::npos) << log;
  EXPECT_NE(log.find("GET \\\"http://" + box.cloud.hostPort() + "/api/v1/slow\\\""),
            std::string::npos)
      << log;
  EXPECT_EQ(cert::LoadToken(), "tok");
}

TEST(ProxyFaults, GarbageInsteadOfHTTP) {
  CloudSandbox box;
  testing::RawBackend garbage("\x16\x03\x01 this is not HTTP\r\n\r\n");
  garbage.UseAsBackend(box.env);
  ServerHarness agent(box.dir / "ui", [](httpapi::Server& s) { proxy::Register(s.Mux()); });
  auto res = Call("POST", agent.url("/proxy/api/v1/patient/call"), "{}");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error\n");
}

TEST(ProxyFaults, TwoMegabytesEachWay) {
  CloudSandbox box;
  ServerHarness agent(box.dir / "ui", [](httpapi::Server& s) { proxy::Register(s.Mux()); });
  box.cloud.On("POST /api/v1/abrechnung/sync/kvdt", [](const testing::CloudRequest& r) {
    std::string back(r.body.rbegin(), r.body.rend());
    return CloudReply::Text(200, back, "application/octet-stream");
  });
  std::string body;
  for (size_t i = 0; body.size() < (2u << 20); ++i) body += static_cast<char>(i * 7919 % 251);
  auto res = Call("POST", agent.url("/proxy/api/v1/abrechnung/sync/kvdt"), body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::string(body.rbegin(), body.rend()));
  ASSERT_EQ(box.cloud.Requests().size(), 1u);
  EXPECT_EQ(box.cloud.Requests()[0].body, body);
}

TEST(ProxyFaults, ContentTypeLongerThanAnyHeaderLimitIsPassedOn) {
  CloudSandbox box;
  ServerHarness agent(box.dir / "ui", [](httpapi::Server& s) { proxy::Register(s.Mux()); });
  std::string type = "text/plain; x=" + std::string(100000, 'a');
  box.cloud.On("GET /api/v1/long", CloudReply::Text(200, "fine", type));
  auto res = Call("GET", agent.url("/proxy/api/v1/long"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), type);
  EXPECT_EQ(Call("GET", agent.url("/proxy/api/v1/long")).body, "fine");  // and the agent goes on
}

TEST(ProxyFaults, TwoConcurrent401sBothPassThrough) {
  CloudSandbox box;
  ServerHarness agent(box.dir / "ui", [](httpapi::Server& s) { proxy::Register(s.Mux()); });
  box.Enroll();
  // Neither answer goes out before both requests have arrived.
  box.cloud.On("GET /*", [&](const testing::CloudRequest&) {
    box.cloud.WaitForRequests(2, 5s);
    return CloudReply::Json(401, {{"error", "revoked"}});
  });
  auto a =
      std::async(std::launch::async, [&] { return Call("GET", agent.url("/proxy/api/v1/a")); });
  auto b =
      std::async(std::launch::async, [&] { return Call("GET", agent.url("/proxy/api/v1/b")); });
  EXPECT_EQ(a.get().status, 401);
  EXPECT_EQ(b.get().status, 401);
  EXPECT_EQ(cert::LoadToken(), "");
  EXPECT_FALSE(sync::LoadConfig().SetupCompleted);
  EXPECT_FALSE(sync::LoadConfig().Enabled);
  EXPECT_NE(box.Log("proxy.log").find("401 triggering terminal identity purge"), std::string::npos);
}

TEST(ProxyFaults, BodyOverTheServerCapIsRefusedBeforeTheBackend) {
  CloudSandbox box;
  ServerHarness agent(box.dir / "ui", [](httpapi::Server& s) {
    s.listenerOptions().maxBodyBytes = 4096;
    proxy::Register(s.Mux());
  });
  box.cloud.On("POST /api/v1/document/classify", CloudReply::Json(200, {}));
  EXPECT_EQ(
      Call("POST", agent.url("/proxy/api/v1/document/classify"), std::string(4096, 'x')).status,
      200);
  auto res = Call("POST", agent.url("/proxy/api/v1/document/classify"), std::string(4097, 'x'));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(box.cloud.Requests().size(), 1u);
}

TEST(ProxyFaults, CredentialThatWouldInjectAHeader) {
  CloudSandbox box;
  ServerHarness agent(box.dir / "ui", [](httpapi::Server& s) { proxy::Register(s.Mux()); });
  ASSERT_TRUE(cert::SaveToken("tok\r\nX-Injected: 1"));
  EXPECT_EQ(Call("GET", agent.url("/proxy/api/v1/x")).status, 500);
  EXPECT_TRUE(box.cloud.Requests().empty());
}

}  // namespace
}  // namespace orvo
