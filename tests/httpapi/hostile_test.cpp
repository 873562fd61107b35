// The agent's server against callers that mean harm: oversized heads,
// header injection through redirects, stalled bodies and floods from another
// machine. After each, the terminal's own /health must still answer.

#include <gtest/gtest.h>

#include <thread>

#include "httpapi/guard.h"
#include "net/client.h"
#include "raw_client.h"
#include "remote_peer.h"
#include "server_harness.h"
#include "temp_dir.h"
#include "wait.h"

namespace orvo::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RemotePeer;
using testing::ServerHarness;
using testing::TempDir;

class Hostile : public ::testing::Test {
 protected:
  void Start(std::function<void(http::ServerOptions&)> tune = {}) {
    ui_.Write("index.html", "<!doctype html><title>kiosk</title>");
    harness_ = std::make_unique<ServerHarness>(ui_.path(), [&](Server& s) {
      s.Mux().Handle("/health", [](const http::Request&, http::ResponseWriter& w) { w.Write("ok"); });
      s.Mux().Handle("/echo/", Guard([](const http::Request& r, http::ResponseWriter& w) { w.Write(r.body); }, 1u << 20));
      s.Mux().Handle("/bad/", [](const http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/bad/throw") throw std::length_error("too long");
        w.header().Set("X-Injected", "a\r\nSet-Cookie: b=c");
        w.header().Set("Bad Name", "v");
        w.header().Set("Content-Type", std::string(100000, 't'));  // long, but a valid value
        w.WriteHeader(1234);
        w.Write("body");
      });
      s.RegisterStaticAndSPA();
      if (tune) tune(s.listenerOptions());
    });
  }

  void ExpectHealthy() {
    http::HttpClient client({});
    http::ClientRequest r;
    r.url = harness_->url("/health");
    auto res = client.Do(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
  }

  // The head of the answer to raw, or what arrived before the connection ended.
  std::string Exchange(const std::string& raw) {
    RawConnection c(harness_->port());
    c.Send(raw);  // may fail half-way once the server refused and closed
    std::string got = c.ReadUntil("\r\n\r\n", 5s);
    return got.substr(0, got.find("\r\n\r\n"));
  }

  TempDir ui_;
  std::unique_ptr<ServerHarness> harness_;
};

std::string Line(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
}

TEST_F(Hostile, OversizedHeadsAreRefusedAndTheServerGoesOn) {
  Start();
  std::string manyFields;
  for (int i = 0; i < 20; ++i) manyFields += "X-F" + std::to_string(i) + ": " + std::string(60000, 'f') + "\r\n";
  struct Case { const char* what; std::string raw; std::string status; };
  std::vector<Case> cases = {
      {"target over its limit", Line("/" + std::string(20000, 'a')), "414"},
      {"target past the whole head", Line("/" + std::string(1100000, 'a')), "431"},
      {"long field name", Line("/health", std::string(300, 'N') + ": v\r\n"), "431"},
      {"field value over 64 KiB", Line("/health", "X-Big: " + std::string(70000, 'v') + "\r\n"), "431"},
      {"field name over 64 KiB", Line("/health", std::string(70000, 'N') + ": v\r\n"), "431"},
      {"fields past the whole head", Line("/health", manyFields), "431"},
      {"long query on the clean-path redirect", Line("/a/./b?" + std::string(15000, 'q')), "301"},
      {"long query on the index redirect", Line("/index.html?" + std::string(15000, 'q')), "301"},
  };
  for (const auto& c : cases) {
    std::string head = Exchange(c.raw);
    // A refusal, or the connection dropped before the answer was read.
    if (!head.empty()) {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 " + c.status)) << c.what << ": " << head.substr(0, 80);
    }
    if (c.status == "301") {
      EXPECT_GT(head.size(), 15000u) << c.what;
    }
    ExpectHealthy();
  }
}

TEST_F(Hostile, RedirectsNeverCarryAHeaderOfTheCallersOrLeaveTheOrigin) {
  Start();
  struct Case { const char* target; const char* location; };
  std::vector<Case> cases = {
      {"/%0d%0aSet-Cookie:%20a=b/./", "/%0D%0ASet-Cookie:%20a=b/"},
      {"/%0d%0aSet-Cookie:%20a=b/index.html", "/%0D%0ASet-Cookie:%20a=b/"},
      {"/%5Cevil.example/./", "/evil.example/"},
      {"/%5C%5Cevil.example/index.html", "/evil.example/"},
      {"/%2F%5Cevil.example/./x", "/evil.example/x"},
      {"//evil.example/./", "/evil.example/"},
      {"/a%20b/./c?x=%0d%0aSet-Cookie:a", "/a%20b/c?x=%0d%0aSet-Cookie:a"},
      {"/ok/./?q=1", "/ok/?q=1"},
  };
  for (const auto& c : cases) {
    std::string head = Exchange(Line(c.target));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 301")) << c.target << ": " << head;
    EXPECT_EQ(head.find("\nSet-Cookie"), std::string::npos) << c.target << ": " << head;
    EXPECT_NE(head.find("\r\nLocation: " + std::string(c.location) + "\r\n"), std::string::npos)
        << c.target << ": " << head;
  }
  ExpectHealthy();
}

TEST_F(Hostile, StalledBodiesEndWhileTheTerminalIsServed) {
  Start([](http::ServerOptions& o) { o.bodyIdleTimeout = 300ms; });
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(harness_->port()));
    stalled.back()->Send("POST /echo/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789");
  }
  ExpectHealthy();
  for (auto& c : stalled) EXPECT_TRUE(c->WaitClosed(5s));

  // A slow body that keeps sending is not cut off: each byte renews the wait.
  RawConnection slow(harness_->port());
  slow.Send("POST /echo/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(slow.Send("b"));
  }
  EXPECT_TRUE(slow.ReadAll().starts_with("HTTP/1.1 200"));
}

TEST_F(Hostile, BodiesAreTakenOnlyWhereARouteTakesThemAndWithinItsLimit) {
  Start();
  struct Case { const char* what; std::string head; };
  std::vector<Case> cases = {
      {"a route that takes no body", "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 41943040\r\n\r\n"},
      {"a UI file", "POST /index.js HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n"},
      {"chunked to a route that takes none", "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"announced past the route's limit", "POST /echo/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048577\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Refused from the head: the answer comes although no body byte was sent.
    RawConnection conn(harness_->port());
    conn.Send(c.head);
    EXPECT_TRUE(conn.ReadUntil("\r\n\r\n", 3s).starts_with("HTTP/1.1 413")) << c.what;
  }
  // Chunks past the limit are refused as they arrive.
  RawConnection chunked(harness_->port());
  chunked.Send("POST /echo/x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "80000\r\n" + std::string(0x80000, 'c') + "\r\n";
  for (int i = 0; i < 3 && chunked.Send(chunk); ++i) {
  }
  EXPECT_TRUE(chunked.ReadUntil("\r\n\r\n", 3s).starts_with("HTTP/1.1 413"));
  ExpectHealthy();
}

TEST_F(Hostile, BodiesHeldAtOnceStayWithinTheBudget) {
  Start([](http::ServerOptions& o) {
    o.maxBodyBytesHeld = 256u << 10;
    o.bodyIdleTimeout = 400ms;
  });
  const std::string head = "POST /echo/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 204800\r\nConnection: close\r\n\r\n";
  // One body arrives slowly and holds most of the budget meanwhile.
  RawConnection slow(harness_->port());
  slow.Send(head + std::string(150u << 10, 's'));
  std::this_thread::sleep_for(100ms);
  // Another finds no room, waits as long as a stalled body may, then is refused.
  RawConnection second(harness_->port());
  second.Send(head);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    slow.Send(std::string(1024, 's'));
  }
  EXPECT_TRUE(second.ReadUntil("\r\n\r\n", 3s).starts_with("HTTP/1.1 503"));
  slow.Send(std::string((50u << 10) - 6 * 1024, 's'));
  EXPECT_TRUE(slow.ReadAll().starts_with("HTTP/1.1 200"));
  // Once it is done its room is free again.
  RawConnection third(harness_->port());
  third.Send(head + std::string(200u << 10, 't'));
  EXPECT_TRUE(third.ReadAll().starts_with("HTTP/1.1 200"));
}

TEST_F(Hostile, RemoteCallersNeitherCrowdOutTheTerminalNorSendBodiesPastTheGuard) {
  RemotePeer peer;
  if (!peer.available()) GTEST_SKIP() << "needs root and iproute2 for a second network namespace";
  Start([](http::ServerOptions& o) {
    o.maxConnections = 4;
    o.maxConnectionsPerPeer = 3;
    o.bodyIdleTimeout = 300ms;
  });
  int port = harness_->port();
  const char* host = peer.hostAddress().c_str();
  // A remote body to an open route is refused unread and the connection ends.
  bool stalledClosed = false;
  peer.Run([&] {
    RawConnection c(port, host);
    c.Send("POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789");
    stalledClosed = c.WaitClosed(3s);
  });
  EXPECT_TRUE(stalledClosed);

  // Remote callers that hold connections open (the per-peer cap is the
  // limit here) leave the terminal room of its own.
  std::vector<std::unique_ptr<RawConnection>> remote;
  peer.Run([&] {
    for (int i = 0; i < 6; ++i) {
      remote.push_back(std::make_unique<RawConnection>(port, host));
      remote.back()->Send("GET / HTTP/1.1\r\nHost:");  // a head that never ends
    }
  });
  ASSERT_EQ(remote.size(), 6u);
  // Three are held (the per-peer cap), the others closed at once.
  int closed = 0;
  for (auto& c : remote) closed += c->WaitClosed(500ms) ? 1 : 0;
  EXPECT_EQ(closed, 3);

  // The terminal's own callers have room of their own: three stalled local
  // connections and a fourth that is served.
  std::vector<std::unique_ptr<RawConnection>> local;
  for (int i = 0; i < 3; ++i) {
    local.push_back(std::make_unique<RawConnection>(port));
    local.back()->Send("GET / HTTP/1.1\r\nHost:");
  }
  ExpectHealthy();
  remote.clear();

  // Refused on its head: 403 without the 10 MiB body ever being sent, and no
  // 100 Continue asked for by the caller.
  // (Tried until the server has let go of the connections above.)
  std::string answers[2];
  const char* extra[2] = {"", "Expect: 100-continue\r\n"};
  for (int i = 0; i < 2; ++i) {
    testing::Eventually([&] {
      peer.Run([&] {
        RawConnection c(port, host);
        c.Send(std::string("POST /echo/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10485760\r\n") + extra[i] + "\r\n");
        answers[i] = c.ReadAll(3s);
      });
      return !answers[i].empty();
    });
  }
  for (const auto& a : answers) {
    EXPECT_TRUE(a.starts_with("HTTP/1.1 403")) << a;
    EXPECT_NE(a.find("\"error\":\"Forbidden\""), std::string::npos) << a;
  }

  ExpectHealthy();
}

TEST_F(Hostile, AHandlerThatThrowsOrWritesBadHeadersCostsOnlyItsRequest) {
  Start();
  EXPECT_TRUE(Exchange(Line("/bad/throw")).starts_with("HTTP/1.1 500"));
  std::string head = Exchange(Line("/bad/header"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 500")) << head.substr(0, 40);
  EXPECT_EQ(head.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(head.find("X-Injected"), std::string::npos);
  EXPECT_EQ(head.find("Bad Name"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: ttt"), std::string::npos);
  ExpectHealthy();
}

}  // namespace
}  // namespace orvo::httpapi
