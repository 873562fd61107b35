// Enrollment routes over real loopback HTTP against the fake cloud.

#include "certapi/certapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "cloud/cert.h"
#include "cloud_sandbox.h"
#include "raw_client.h"
#include "server_harness.h"
#include "sync/config.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::CloudReply;
using testing::CloudSandbox;
using testing::ServerHarness;

constexpr const char* kValidate = "POST /api/v1/certificate/validate";
constexpr const char* kTerminal = "POST /api/v1/certificate/terminal";

class CertApiTest : public ::testing::Test {
 protected:
  CloudSandbox box;
  bool setupExists = true;
  std::atomic<int> registered{0};
  std::promise<std::thread::id> flushThread;
  ServerHarness agent{box.dir / "ui", [this](httpapi::Server& s) {
                        certapi::Register(
                            s.Mux(), {.setupExists = [this] { return setupExists; },
                                      .onRegistered =
                                          [this] {
                                            if (++registered == 1)
                                              flushThread.set_value(std::this_thread::get_id());
                                          }});
                      }};

  http::ClientResponse Register(const std::string& body) {
    return Call("POST", agent.url("/register-certificate"), body);
  }
};

TEST_F(CertApiTest, CertExistsWithoutCredentialAsksNobody) {
  auto res = Call("GET", agent.url("/cert-exists"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"exists\":false,\"t2medSetup\":true}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
  setupExists = false;
  EXPECT_EQ(Call("GET", agent.url("/cert-exists")).body,
            "{\"exists\":false,\"t2medSetup\":false}\n");
  EXPECT_TRUE(box.cloud.Requests().empty());
}

TEST_F(CertApiTest, CertExistsAnswersOfTheBackend) {
  struct Case {
    const char* name;
    std::optional<CloudReply> reply;
    bool exists;
  };
  const Case cases[] = {
      {"valid", CloudReply::Json(200, {{"valid", true}, {"extra", 1}}), true},
      {"500", CloudReply::Json(500, {{"valid", false}}), true},
      {"503", CloudReply::Text(503, "maintenance"), true},
      {"backend down", std::nullopt, true},
      {"401", CloudReply::Json(401, {{"error", "revoked"}}), false},
      {"valid false", CloudReply::Json(200, {{"valid", false}}), false},
      {"valid as text", CloudReply::Json(200, {{"valid", "true"}}), false},
      {"garbage body", CloudReply::Text(200, "<html>ok</html>"), false},
      {"404", CloudReply::Text(404, "not here"), false},
  };
  for (const auto& c : cases) {
    box.Enroll();
    testing::EnvGuard local;
    if (c.reply)
      box.cloud.Queue(kValidate, *c.reply);
    else
      local.Set("BACKEND_PORT", std::to_string(testing::FreePort()));
    size_t before = box.cloud.Requests(kValidate).size();
    auto res = Call("GET", agent.url("/cert-exists"));
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, c.exists ? "{\"exists\":true,\"t2medSetup\":true}\n"
                                 : "{\"exists\":false,\"t2medSetup\":false}\n")
        << c.name;
    EXPECT_EQ(box.Purged(), !c.exists) << c.name;
    if (c.reply) {
      auto seen = box.cloud.Requests(kValidate);
      ASSERT_EQ(seen.size(), before + 1) << c.name;
      EXPECT_EQ(seen.back().body, "{}");
      EXPECT_EQ(seen.back().headers.Get("Authorization"), "Bearer 12345678901234567890");
      EXPECT_EQ(seen.back().headers.Get("Content-Type"), "application/json");
    }
  }
}

TEST_F(CertApiTest, CertExistsWithoutBackendKeepsTheIdentity) {
  box.Enroll();
  box.env.Set("BACKEND_HOST", "");
  EXPECT_EQ(Call("GET", agent.url("/cert-exists")).body, "{\"exists\":true,\"t2medSetup\":true}\n");
  testing::RawBackend garbage("HTTP/9 ???\r\n\r\n");
  garbage.UseAsBackend(box.env);
  EXPECT_EQ(Call("GET", agent.url("/cert-exists")).body, "{\"exists\":true,\"t2medSetup\":true}\n");
  EXPECT_FALSE(box.Purged());
}

TEST_F(CertApiTest, MethodsOfTheRoutes) {
  for (const char* m : {"POST", "PUT", "HEAD"})
    EXPECT_EQ(Call(m, agent.url("/cert-exists")).status, 404) << m;
  auto res = Call("PUT", agent.url("/register-certificate"), "{}");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  res = Call("GET", agent.url("/register-certificate"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.Get("Allow"), "POST");
  EXPECT_EQ(res.body,
            "{\"detail\":\"Use POST with JSON body { \\\"token\\\": \\\"\\u003c20-digit setup "
            "token\\u003e\\\" } "
            "from the kiosk app (Terminalschlüssel screen), not the browser address bar.\","
            "\"error\":\"Method not allowed\"}\n");
}

TEST_F(CertApiTest, RegisterNeedsATokenAndABackend) {
  for (const char* body : {"", "{}", "{\"token\":\"\"}", "{\"token\":12345}", "{not json", "[1]"}) {
    auto res = Register(body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "{\"error\":\"Token is required\"}\n") << body;
  }
  box.env.Set("BACKEND_HOST", "https:///");
  auto res = Register(R"({"token":"1"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body,
            "{\"detail\":\"BACKEND_HOST is not set. Place orvo-agent.config.json in the install "
            "root (or set "
            "ORVO_CONFIG_PROFILE=prod|dev).\",\"error\":\"Backend not configured\"}\n");
  EXPECT_TRUE(box.cloud.Requests().empty());
}

TEST_F(CertApiTest, RegisterWhenTheBackendCannotBeReached) {
  {
    testing::RawBackend garbage("garbage\r\n\r\n");
    garbage.UseAsBackend(box.env);
    auto res = Register(R"({"token":"1"})");
    EXPECT_EQ(res.status, 503);
    json body = json::parse(res.body);
    EXPECT_EQ(body["error"], "Cannot reach backend");
    EXPECT_NE(
        body["detail"].get<std::string>().find(
            "http://127.0.0.1:" + std::to_string(garbage.port()) + "/api/v1/certificate/terminal"),
        std::string::npos)
        << body["detail"];
  }
  int port = testing::FreePort();
  box.env.Set("BACKEND_PORT", std::to_string(port));
  auto res = Register(R"({"token":"1"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(
      res.body,
      "{\"detail\":\"Refused connection to http://127.0.0.1:" + std::to_string(port) +
          "/api/v1/certificate/terminal. Check backend settings in orvo-agent.config.json and "
          "that the API is running.\",\"error\":\"Cannot reach backend\"}\n");
  EXPECT_EQ(cert::LoadToken(), "");
}

TEST_F(CertApiTest, RegisterSuccessSavesTheCredential) {
  // The shared backend client follows redirects.
  box.cloud.On(kTerminal,
               CloudReply::Text(307, "").Header("Location", "/api/v1/certificate/terminal2"));
  box.cloud.On("POST /api/v1/certificate/terminal2", CloudReply::Json(200, {{"registered", true}}));
  auto res = Register(R"({"token":"12345678901234567890","extra":1})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"message\":\"Terminal registered successfully\"}\n");
  EXPECT_EQ(cert::LoadToken(), "12345678901234567890");
  auto flushed = flushThread.get_future();
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(flushed.get(), std::this_thread::get_id());
  EXPECT_EQ(registered.load(), 1);
  auto seen = box.cloud.Requests("POST /api/v1/certificate/terminal2");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer 12345678901234567890");
  EXPECT_EQ(seen[0].body, "{}");
}

TEST_F(CertApiTest, RegisterRefusedByTheBackend) {
  struct Case {
    const char* name;
    CloudReply reply;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"own error", CloudReply::Json(401, {{"error", "Invalid setup token"}, {"code", "E_TOKEN"}}),
       401, "{\"code\":\"E_TOKEN\",\"error\":\"Invalid setup token\"}\n"},
      {"not registered", CloudReply::Json(200, {{"registered", "yes"}, {"hint", "x"}}), 502,
       "{\"error\":\"Failed to register terminal\",\"hint\":\"x\",\"registered\":\"yes\"}\n"},
      {"html page", CloudReply::Text(404, "<h1>Not Found</h1>", "text/html"), 404,
       "{\"detail\":\"\\u003ch1\\u003eNot Found\\u003c/h1\\u003e\",\"error\":\"Failed to register "
       "terminal\"}\n"},
      {"empty 200", CloudReply::Text(200, ""), 502,
       "{\"error\":\"Failed to register terminal\"}\n"},
      {"json array", CloudReply::Json(500, json::array({1, 2})), 500,
       "{\"detail\":\"[1,2]\",\"error\":\"Failed to register terminal\"}\n"},
      {"201 registered", CloudReply::Json(201, {{"registered", true}}), 502,
       "{\"error\":\"Failed to register terminal\",\"registered\":true}\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(box.Home() / "logs");
    box.cloud.Queue(kTerminal, c.reply);
    auto res = Register(R"({"token":"1"})");
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_NE(
        box.Log("cert.log")
            .find("\"level\":\"warn\",\"message\":\"backend response\",\"meta\":{\"status\":" +
                  std::to_string(c.status) + "}"),
        std::string::npos)
        << c.name;
  }
  EXPECT_EQ(cert::LoadToken(), "");
  EXPECT_EQ(registered.load(), 0);
}

TEST_F(CertApiTest, TokenThatWouldInjectAHeaderIsNotSent) {
  auto res = Register(R"({"token":"1\r\nX-Injected: yes"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_TRUE(box.cloud.Requests().empty());
  EXPECT_EQ(cert::LoadToken(), "");
}

}  // namespace
}  // namespace orvo
