/*
 * Checks the tracker first through status() and then through the routes that Register adds to a
 * router. Time comes from a fake clock, so the ages in the JSON are exact. Requests go straight
 * into mux.Serve and the answers land in a Recorder.
 */
#include "kiosk/tracker.h"

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "recorder.h"

namespace orvo::kiosk {
namespace {

using namespace std::chrono_literals;
using testing::MakeRequest;
using testing::Recorder;

TEST(Tracker, StatusCountsWholeSecondsFromOneNow) {
  testing::FakeClock clock;
  Tracker t(clock);
  EXPECT_EQ(DumpJSON(t.status()), R"({"lastSeenSec":null,"uptimeSec":0})");
  clock.Advance(5s);
  t.beat();
  clock.Advance(1900ms);
  // Fractions are cut off, not rounded: uptime is 5 s + 1.9 s = 6.9 s and shows 6, the beat is 1.9
  // s old and shows 1.
  EXPECT_EQ(DumpJSON(t.status()), R"({"lastSeenSec":1,"uptimeSec":6})");

  // A wall-clock step (time sync, resume) changes neither age.
  for (auto step : {-3h, 3h}) {
    clock.Set(clock.Now() + step);
    EXPECT_EQ(DumpJSON(t.status()), R"({"lastSeenSec":1,"uptimeSec":6})");
  }
}

TEST(Tracker, RoutesAnswerTheirMethodsOnly) {
  testing::FakeClock clock;
  Tracker t(clock);
  http::Router mux;
  Register(mux, t);
  struct Case { const char* method; const char* path; int status; const char* body; };
  // The accepted heartbeat has to precede the status request, which therefore reports 0 and not
  // null.
  for (Case c : {Case{"GET", "/kiosk/heartbeat", 405, "{\"error\":\"Method Not Allowed\"}\n"},
                 {"POST", "/kiosk/status", 405, "{\"error\":\"Method Not Allowed\"}\n"},
                 {"POST", "/kiosk/heartbeat", 204, ""},
                 {"GET", "/kiosk/status", 200, "{\"lastSeenSec\":0,\"uptimeSec\":0}\n"}}) {
    Recorder w;
    mux.Serve(MakeRequest(c.method, c.path), w);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
  }
  Recorder remote;
  mux.Serve(MakeRequest("GET", "/kiosk/status", "192.168.1.5:4000"), remote);
  EXPECT_EQ(remote.code, 403);
}

}  // namespace
}  // namespace orvo::kiosk
