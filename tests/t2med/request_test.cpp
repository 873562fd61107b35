#include <gtest/gtest.h>

#include <thread>

#include "fake_aps.h"
#include "fixture.h"
#include "t2med/aps_client.h"

namespace orvo::t2med {
namespace {

using orvo::testing::ApsReply;
using orvo::testing::FakeAps;
using testing::T2medTest;

constexpr const char* kVersions = "/aps/rest/selfcheckin/v1/start/versionenabfragen";
constexpr const char* kLogin = "/aps/rest/selfcheckin/v1/start/stationanmelden";

class RequestTest : public T2medTest {
 protected:
  Config cfgFor(const FakeAps& aps) {
    return Config{{"host", "127.0.0.1"},
                  {"port", aps.port()},
                  {"auth", "Basic dXNlcjpnZWhlaW0xMjM="},
                  {"apiKey", "api-key-7f3c9e"}};
  }
  FakeAps aps_;
};

TEST_F(RequestTest, SendsHeadersAndJsonBodyAndDecodesTheReply) {
  aps_.AnswerJson(kLogin, json{{"statusCode", 0}, {"stationId", 17}, {"note", "<&>"}});
  Config cfg = cfgFor(aps_);
  auto reply = apsRequest("POST", baseURL(cfg) + "/selfcheckin/v1/start/stationanmelden",
                          apsHeaders(cfg), json{{"name", "Empfang <1>"}}, milliseconds(0));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["stationId"], 17);
  EXPECT_EQ((*reply)["note"], "<&>");

  auto calls = aps_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, kLogin);
  EXPECT_EQ(calls[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Basic dXNlcjpnZWhlaW0xMjM=");
  EXPECT_EQ(calls[0].headers.Get("X-API-Key"), "api-key-7f3c9e");
  EXPECT_EQ(calls[0].body, R"({"name":"Empfang \u003c1\u003e"})");
}

TEST_F(RequestTest, EmptyCredentialsAreStillSent) {
  aps_.AnswerJson(kVersions, json{{"apsVersion", "25.4.0"}});
  Config cfg = cfgFor(aps_);
  cfg.erase("auth");
  cfg["apiKey"] = "";
  ASSERT_TRUE(fetchVersions(cfg));
  auto call = aps_.Calls().at(0);
  EXPECT_EQ(call.method, "GET");
  EXPECT_TRUE(call.headers.Has("Authorization"));
  EXPECT_TRUE(call.headers.Has("X-API-Key"));
  EXPECT_EQ(call.headers.Get("X-API-Key"), "");
}

TEST_F(RequestTest, RepliesAndStatuses) {
  struct Case {
    ApsReply reply;
    int transportStatus;  // -1: success
    json want;
  };
  const Case cases[] = {
      {{200, ""}, -1, json::object()},
      {{200, "not json"}, -1, json::object()},
      {{200, "[1,2]"}, -1, json::object()},
      {{200, "null"}, -1, json::object()},
      {{204, ""}, -1, json::object()},
      {{500, R"({"statusCode":0})"}, 500, nullptr},
      {{401, "{}"}, 401, nullptr},
      {{302, "{}"}, 302, nullptr},  // redirects are not followed
  };
  Config cfg = cfgFor(aps_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    aps_.Answer(kVersions, c.reply);
    auto r = apsRequest("GET", baseURL(cfg) + "/selfcheckin/v1/start/versionenabfragen",
                        apsHeaders(cfg), std::nullopt, milliseconds(0));
    if (c.transportStatus < 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      ASSERT_NE(r.error().transport(), nullptr);
      EXPECT_EQ(r.error().transport()->Status, c.transportStatus);
      EXPECT_EQ(r.error().message(),
                "Request failed with status code " + std::to_string(c.transportStatus));
    }
  }
}

TEST_F(RequestTest, FetchVersionsChecksTheBusinessStatus) {
  Config cfg = cfgFor(aps_);
  aps_.AnswerJson(kVersions, json{{"statusCode", 512}, {"apsVersion", "25.4.1"}});
  auto ok = fetchVersions(cfg);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["apsVersion"], "25.4.1");

  aps_.AnswerJson(kVersions, json{{"statusCode", 513}, {"meldung", "Station gesperrt"}});
  auto bad = fetchVersions(cfg);
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().business(), nullptr);
  EXPECT_EQ(bad.error().message(),
            "T2med versionenabfragen failed (statusCode=513): Station gesperrt");
}

TEST_F(RequestTest, HeaderLineBreaksAreRefusedBeforeSending) {
  Config cfg = cfgFor(aps_);
  cfg["apiKey"] = "key\r\nX-Injected: 1";
  auto r = fetchVersions(cfg);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().transport(), nullptr);
  EXPECT_EQ(r.error().transport()->Status, 0);
  EXPECT_EQ(r.error().message(), "invalid header field value for \"X-API-Key\"");
  EXPECT_TRUE(aps_.Calls().empty());
}

TEST_F(RequestTest, CallLimitEndsASlowReply) {
  aps_.SetHandler([](const orvo::testing::ApsCall&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return ApsReply{200, "{}"};
  });
  Config cfg = cfgFor(aps_);
  auto r = apsRequest("GET", baseURL(cfg) + "/x", apsHeaders(cfg), std::nullopt, milliseconds(150));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().transport(), nullptr);
  EXPECT_EQ(r.error().transport()->Status, 0);
  EXPECT_EQ(r.error().transport()->code, ErrorCode::DeadlineExceeded);
}

}  // namespace
}  // namespace orvo::t2med
