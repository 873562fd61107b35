// The probes over real HTTP on loopback: the agent's kiosk routes
// and handlers that answer what a sick agent might.

#include "supervisor/probes.h"

#include <gtest/gtest.h>

#include <regex>

#include "fake_clock.h"
#include "httpapi/json_io.h"
#include "kiosk/tracker.h"
#include "server_harness.h"
#include "temp_dir.h"

namespace orvo::supervisor {
namespace {

using namespace std::chrono_literals;

class ProbesTest : public ::testing::Test {
 protected:
  // The setup callback puts the real kiosk routes and the canned replies on one mux, so both kinds
  // are fetched over the same HTTP path.
  ProbesTest()
      : tracker_(clock_), server_(ui_.path(), [this](httpapi::Server& s) {
          kiosk::Register(s.Mux(), tracker_);
          auto reply = [&s](std::string path, int status, std::string body) {
            // status and body are captured by value, since the handler runs long after this call
            // of reply has returned.
            s.Mux().Handle(std::move(path), [status, body](const http::Request&, http::ResponseWriter& w) {
              w.WriteHeader(status);
              w.Write(body);
            });
          };
          reply("/health", 200, R"({"ok":true})");
          reply("/no-content", 204, "");
          reply("/moved", 304, "");
          reply("/broken", 500, "boom");
          reply("/not-found", 404, "");
          reply("/kiosk/garbage", 200, "{not json");
          reply("/kiosk/array", 200, "[1,2]");
          reply("/kiosk/text-uptime", 200, R"({"lastSeenSec":null,"uptimeSec":"12"})");
          reply("/kiosk/float-age", 200, R"({"lastSeenSec":1.5,"uptimeSec":12})");
          reply("/kiosk/empty", 200, "{}");
          // The body is valid, so only the 201 can make the probe reject it.
          reply("/kiosk/created", 201, R"({"lastSeenSec":1,"uptimeSec":12})");
        }) {}

  testing::TempDir ui_;
  testing::FakeClock clock_;
  // The routes use the tracker and the tracker the clock. Members are destroyed in reverse order,
  // so server_ must stay declared last to go first.
  kiosk::Tracker tracker_;
  testing::ServerHarness server_;
};

TEST_F(ProbesTest, HealthyFor200To399) {
  for (const char* path : {"/health", "/no-content", "/moved"}) {
    auto r = checkHealth(server_.url(path));
    // The message is streamed only when the expectation fails, so error() is not touched on a
    // successful result.
    EXPECT_TRUE(r) << path << ": " << r.error().message;
  }
}

TEST_F(ProbesTest, UnhealthyStatusSaysHTTPAndTheElapsedTime) {
  // Real time passes here, so the pattern takes any duration, such as 3ms or 1.25s, but
  // regex_match holds the whole message to this form.
  std::regex elapsed(R"(HTTP (500|404) after ([0-9]+ms|[0-9]+(\.[0-9]+)?s))");
  for (const char* path : {"/broken", "/not-found"}) {
    auto r = checkHealth(server_.url(path));
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(std::regex_match(r.error().message, elapsed)) << r.error().message;
  }
}

TEST_F(ProbesTest, NoReplySaysTheFailureAndTheElapsedTime) {
  // Taken while the server still runs; after Stop the address has no listener and the request gets
  // no reply.
  std::string url = server_.url("/health");
  ASSERT_TRUE(server_.Stop());
  auto r = checkHealth(url);
  ASSERT_FALSE(r);
  // The text of a connection failure is left open: at least one character must precede the elapsed
  // time, which has to end the message.
  EXPECT_TRUE(std::regex_search(r.error().message, std::regex(R"(. after ([0-9]+ms|[0-9.]+s)$)")))
      << r.error().message;
  EXPECT_FALSE(fetchKioskStatus(server_.url("/kiosk/status")));
}

TEST_F(ProbesTest, KioskStatusFromTheAgentsTracker) {
  auto fresh = fetchKioskStatus(server_.url("/kiosk/status"));
  ASSERT_TRUE(fresh);
  // No beat has come yet, so there is no age, and the fake clock has not moved since the tracker
  // was made.
  EXPECT_FALSE(fresh->lastSeenSec);
  EXPECT_EQ(fresh->uptimeSec, 0);

  clock_.Advance(40s);
  tracker_.beat();
  clock_.Advance(95s);
  auto stale = fetchKioskStatus(server_.url("/kiosk/status"));
  ASSERT_TRUE(stale);
  // The age counts from the beat, 95 s ago; the uptime counts from the start, 40 + 95 = 135 s.
  EXPECT_EQ(stale->lastSeenSec, 95);
  EXPECT_EQ(stale->uptimeSec, 135);
}

TEST_F(ProbesTest, KioskStatusOnlyFrom200WithAReadableBody) {
  for (const char* path : {"/kiosk/garbage", "/kiosk/array", "/kiosk/text-uptime", "/kiosk/float-age",
                           "/kiosk/created", "/not-found", "/broken"}) {
    EXPECT_FALSE(fetchKioskStatus(server_.url(path))) << path;
  }
  // Missing fields are accepted as no heartbeat and uptime 0, whereas fields of the wrong type
  // above reject the whole status.
  auto empty = fetchKioskStatus(server_.url("/kiosk/empty"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->lastSeenSec);
  EXPECT_EQ(empty->uptimeSec, 0);
}

TEST(GoDuration, AsGoPrintsIt) {
  EXPECT_EQ(goDuration(0ms), "0s");
  EXPECT_EQ(goDuration(523ms), "523ms");
  EXPECT_EQ(goDuration(1000ms), "1s");
  EXPECT_EQ(goDuration(5001ms), "5.001s");
  // Trailing zeros of the fraction are dropped, while 5001 ms keeps all three digits. From a
  // minute up the smaller units stay even when zero, as in 1h0m0s.
  EXPECT_EQ(goDuration(5010ms), "5.01s");
  EXPECT_EQ(goDuration(65500ms), "1m5.5s");
  EXPECT_EQ(goDuration(3600000ms), "1h0m0s");
  EXPECT_EQ(goDuration(-1500ms), "-1.5s");
}

}  // namespace
}  // namespace orvo::supervisor
