// /nfc/status and the /nfc/events stream over loopback: fan-out to several
// listeners, keep-alives on the fake clock, and streams that end when their
// client leaves.

#include "nfc/routes.h"

#include <gtest/gtest.h>

#include "env_guard.h"
#include "fake_clock.h"
#include "http_call.h"
#include "raw_client.h"
#include "recorder.h"
#include "server_harness.h"
#include "wait.h"

namespace orvo::nfc {
namespace {

using namespace std::chrono_literals;
using orvo::testing::Call;
using orvo::testing::Eventually;
using orvo::testing::RawConnection;

// No tap loop runs here. The tests play its part by publishing to the hub and setting the status
// that the routes were registered with. Clock, status and hub are declared before the server, so
// they exist before its handlers and outlast them.
class NfcRoutesTest : public ::testing::Test {
 protected:
  // Opens a stream and reads its head.
  std::unique_ptr<RawConnection> OpenStream() {
    auto c = std::make_unique<RawConnection>(server.port());
    c->Send("GET /nfc/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // Takes the head off the connection, so later reads start at the first event. It has to arrive
    // although nothing has been published yet.
    std::string head = c->ReadUntil("\r\n\r\n", 5s);
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos) << head;
    return c;
  }
  // Fields left unset do not show up in the event, so the receive time follows directly after the
  // name in the expected text.
  StempelAntwort Answer(std::string name) {
    return {.Ergebnis = "kommen", .Anzeigename = std::move(name)};
  }

  orvo::testing::EnvGuard env;
  orvo::testing::FakeClock clock;
  Status status{clock};
  EventHub hub{clock};
  orvo::testing::ServerHarness server{"", [this](httpapi::Server& s) {
                                        Register(s.Mux(),
                                                 {.clock = &clock, .status = &status, .hub = &hub});
                                      }};
};

TEST_F(NfcRoutesTest, StatusShowsTheReaderAndTheLastTap) {
  // The server was set up before this, so the switch has to be read anew for each request.
  env.Set("NFC_ENABLED", "false");
  auto off = Call("GET", server.url("/nfc/status"));
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The whole object is compared: before the first tap there is no lastTapAt key at all, not an
  // empty one.
  EXPECT_EQ(
      json::parse(off.body),
      json({{"enabled", false}, {"readerPresent", false}, {"readerName", ""}, {"lastError", ""}}));

  env.Unset("NFC_ENABLED");
  status.set("Virtual PCD 00 00", true, "");
  clock.Advance(750ms);
  status.markTap();
  auto on = json::parse(Call("GET", server.url("/nfc/status")).body);
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["readerName"], "Virtual PCD 00 00");
  // Given in whole seconds, although the clock moved by 750 ms before the tap.
  EXPECT_EQ(on["lastTapAt"], "2025-03-01T08:15:30Z");

  for (const char* path : {"/nfc/status", "/nfc/events"}) {
    auto post = Call("POST", server.url(path));
    EXPECT_EQ(post.status, 405) << path;
    EXPECT_EQ(json::parse(post.body), json({{"error", "Method Not Allowed"}}));
    orvo::testing::Recorder remote;
    // A connection over loopback always looks local. The request therefore goes straight to the
    // handlers with a made-up remote address, and both routes have to refuse it, the stream
    // included.
    server.server().Mux().Serve(orvo::testing::MakeRequest("GET", path, "192.0.2.7:4000"), remote);
    EXPECT_EQ(remote.code, 403) << path;
  }
}

TEST_F(NfcRoutesTest, EveryOpenStreamGetsEachLaterTap) {
  // Published while nobody listens. The hub keeps nothing for later subscribers, so this name must
  // not turn up in either stream.
  hub.Publish(Answer("before"));
  auto a = OpenStream();
  auto b = OpenStream();
  // The streams subscribe on the server's side, so without this wait the next event could come too
  // early for one of them.
  ASSERT_TRUE(Eventually([&] { return hub.subscribers() == 2; }));
  hub.Publish(Answer("Anna"));
  for (auto* c : {a.get(), b.get()}) {
    std::string got = c->ReadUntil("\n\n", 5s);
    EXPECT_NE(got.find(R"(data: {"ergebnis":"kommen","anzeigename":"Anna","empfangenAm":")"),
              std::string::npos)
        << got;
    EXPECT_EQ(got.find("before"), std::string::npos) << got;
    // Without an event line, a browser's EventSource hands the data to its plain message handler.
    EXPECT_EQ(got.find("event:"), std::string::npos) << got;
  }
}

TEST_F(NfcRoutesTest, QuietStreamGetsAKeepAliveEvery25Seconds) {
  auto c = OpenStream();
  ASSERT_TRUE(Eventually([&] { return hub.subscribers() == 1; }));
  // Moves the time second by second and waits before each step until the stream sleeps on the
  // clock. One big jump could come before the stream has set its next deadline. The last wait
  // makes sure that it has dealt with the final second.
  auto pass = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(1s);
    }
    ASSERT_TRUE(clock.WaitForSleepers(1));
  };
  pass(24);
  // Finding nothing takes the full 100 ms of real time. At 24 s the keep-alive is still one second
  // away.
  EXPECT_EQ(c->ReadUntil("keepalive", 100ms).find("keepalive"), std::string::npos) << "too early";
  pass(1);
  EXPECT_NE(c->ReadUntil(": keepalive\n\n", 5s).find(": keepalive\n\n"), std::string::npos);
  // The interval starts again after each keep-alive, so the second one is due at 50 s in all.
  pass(24);
  EXPECT_EQ(c->ReadUntil("keepalive", 100ms).find("keepalive"), std::string::npos) << "too early";
  pass(1);
  EXPECT_NE(c->ReadUntil(": keepalive\n\n", 5s).find(": keepalive\n\n"), std::string::npos);
}

TEST_F(NfcRoutesTest, StreamEndsAndFreesItsPlaceWhenTheClientLeaves) {
  {
    // The inner block ends the connection: the client is destroyed at the closing brace.
    auto c = OpenStream();
    ASSERT_TRUE(Eventually([&] { return hub.subscribers() == 1; }));
  }
  // Noticed without a write: no event and no keep-alive is due.
  EXPECT_TRUE(Eventually([&] { return hub.subscribers() == 0; }, 5s))
      << "the stream still holds its queue";
}

}  // namespace
}  // namespace orvo::nfc
