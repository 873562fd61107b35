#include "cloud/backend.h"

#include <gtest/gtest.h>

#include <optional>

#include "cloud/cert.h"
#include "cloud/proxy.h"
#include "cloud_sandbox.h"

namespace orvo {
namespace {

using testing::CloudSandbox;
using testing::EnvGuard;

struct BaseCase {
  const char* host;
  std::optional<const char*> protocol;
  std::optional<const char*> port;
  const char* base;       // as written: the direct calls
  const char* proxyBase;  // trimmed: the proxy route
};

TEST(BaseURL, HostProtocolAndPort) {
  const BaseCase cases[] = {
      {"https://api.example.com/", "https", std::nullopt, "https://api.example.com",
       "https://api.example.com"},
      {"api.example.com", "HTTPS", std::nullopt, "http://api.example.com",
       "http://api.example.com"},
      {"api.example.com", "https", "8443", "https://api.example.com:8443",
       "https://api.example.com:8443"},
      {"http://api.example.com", std::nullopt, "", "http://api.example.com",
       "http://api.example.com"},
      {"https://http://x", std::nullopt, std::nullopt, "http://x", "http://x"},
      {"x.example//", std::nullopt, std::nullopt, "http://x.example/", "http://x.example"},
      {" x.example/ ", std::nullopt, "81", "http:// x.example/ :81", "http://x.example:81"},
      {"", "https", "8443", "", ""},
      {"https:///", std::nullopt, std::nullopt, "", ""},
      {"  ", std::nullopt, std::nullopt, "http://  ", ""},
      {" https://x.example", "https", std::nullopt, "https:// https://x.example",
       "https://x.example"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("BACKEND_HOST", c.host);
    if (c.protocol)
      env.Set("BACKEND_PROTOCOL", *c.protocol);
    else
      env.Unset("BACKEND_PROTOCOL");
    if (c.port)
      env.Set("BACKEND_PORT", *c.port);
    else
      env.Unset("BACKEND_PORT");
    EXPECT_EQ(backend::BaseURL(), c.base) << "host '" << c.host << "'";
    EXPECT_EQ(backend::BaseURL(backend::HostText::Trimmed), c.proxyBase)
        << "host '" << c.host << "'";
  }
  EnvGuard env;
  env.Unset("BACKEND_HOST");
  EXPECT_EQ(backend::BaseURL(), "");
  EXPECT_EQ(backend::BaseURL(backend::HostText::Trimmed), "");
}

TEST(NewAuthedRequest, NeedsCredentialBaseAndAValidRequest) {
  CloudSandbox box;
  EXPECT_FALSE(backend::NewAuthedRequest("POST", "/api/v1/client/t2med-error", "{}"))
      << "no credential";

  ASSERT_TRUE(cert::SaveToken("12345678901234567890"));
  auto req = backend::NewAuthedRequest("POST", "/api/v1/client/t2med-error", "{}");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url, box.cloud.url("/api/v1/client/t2med-error"));
  EXPECT_EQ(req->body, "{}");
  EXPECT_EQ(req->headers.Get("Authorization"), "Bearer 12345678901234567890");

  EXPECT_FALSE(backend::NewAuthedRequest("GE T", "/x")) << "bad method";
  EXPECT_FALSE(backend::NewAuthedRequest("GET", "/a b")) << "bad URL";

  ASSERT_TRUE(cert::SaveToken("123\r\nX-Injected: 1"));
  EXPECT_FALSE(backend::NewAuthedRequest("GET", "/x")) << "credential that would inject a header";

  ASSERT_TRUE(cert::SaveToken("1"));
  box.env.Set("BACKEND_HOST", "");
  EXPECT_FALSE(backend::NewAuthedRequest("GET", "/x")) << "no base URL";
}

TEST(BackendClient, LimitsOfTheSharedClients) {
  EXPECT_EQ(backend::Client().options().timeout, std::chrono::seconds(180));
  EXPECT_TRUE(backend::Client().options().followRedirects);
  EXPECT_EQ(proxy::Client().options().timeout, std::chrono::seconds(600));
  EXPECT_FALSE(proxy::Client().options().followRedirects);
}

TEST(ProxyPaths, NormalizeAndAllowlist) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : {Case{"/api/v1/client/heartbeat/", "/api/v1/client/heartbeat"},
                 {"/a//?x=/", "/a"},
                 {"/", "/"},
                 {"", "/"},
                 {"///", "/"},
                 {"?q", "/"},
                 {"/a/b", "/a/b"}}) {
    EXPECT_EQ(proxy::normalizePathname(c.in), c.out) << c.in;
  }
  for (const char* p :
       {"/api/v1/client/heartbeat", "/api/v1/client/t2med-error", "/api/v1/client/setup-snapshot",
        "/api/v1/document/classify", "/api/v1/abrechnung/csv-import/behandlungsfaelle",
        "/api/v1/abrechnung/sync/kvdt", "/api/v1/abrechnung/sync/tagesliste"}) {
    EXPECT_TRUE(proxy::purgeAllowlisted("POST", p)) << p;
    EXPECT_TRUE(proxy::purgeAllowlisted("post", p)) << p;
    EXPECT_FALSE(proxy::purgeAllowlisted("GET", p)) << p;
    EXPECT_FALSE(proxy::purgeAllowlisted("PUT", p)) << p;
  }
  EXPECT_FALSE(proxy::purgeAllowlisted("POST", "/api/v1/patient/call"));
  EXPECT_FALSE(proxy::purgeAllowlisted("POST", "/api/v1/client/heartbeat/extra"));
  EXPECT_FALSE(proxy::purgeAllowlisted("POST", "/API/v1/client/heartbeat"));
}

}  // namespace
}  // namespace orvo
