/*
 * Tests the HTTP server over real loopback connections, each test with its own RunningServer and
 * handler. HttpClient sends the well-formed requests, while RawConnection is used where the exact
 * bytes, a half-sent request or the moment of closing matters. Handlers run on other threads than
 * the test body, so what they share with it is atomic, locked or passed through a latch or future.
 * The later tests cover the limits on time and connections and the two ways a shutdown can end.
 */
#include "net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>

#include "net/client.h"
#include "raw_client.h"
#include "server_fixture.h"

namespace orvo::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// Turns a transport failure into an exception, so a call fits inside an expectation or a
// std::async task, whose future rethrows it in get(). An HTTP error status is no failure here and
// comes back as a normal response.
ClientResponse Get(HttpClient& c, const std::string& url, Headers h = {}) {
  ClientRequest r;
  r.url = url;
  r.headers = std::move(h);
  auto res = c.Do(r);
  if (!res) throw std::runtime_error(res.error().message);
  return *res;
}

TEST(HttpServer, HandsRequestFieldsToTheHandlerOverKeepAlive) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::set<std::string> peers;
  RunningServer s({}, [&](const Request& r, ResponseWriter& w) {
    ++calls;
    {
      std::lock_guard lk(mu);
      // remoteAddr includes the port, so a client that reconnected between calls would add a
      // second entry.
      peers.insert(r.remoteAddr);
    }
    w.header().Set("X-Echo-Method", r.method);
    w.header().Set("X-Echo-Path", r.path);
    w.header().Set("X-Echo-Query", r.rawQuery);
    w.header().Set("X-Echo-Peer", r.remoteAddr.substr(0, r.remoteAddr.find(':')));
    w.header().Set("X-Echo-Custom", r.headers.Get("x-custom"));
    w.Write(r.body);
  });
  HttpClient c({});
  ClientRequest req;
  req.method = "PUT";
  // The path reaches the handler decoded, the query as sent: %20 turns into a space, but %2F in y
  // stays as it is.
  req.url = s.url("/a%20b/c?x=1&y=%2F");
  req.headers.Set("X-Custom", "v");
  req.body = "payload";
  for (int i = 0; i < 3; ++i) {
    auto res = c.Do(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "payload");
    EXPECT_EQ(res->headers.Get("x-echo-method"), "PUT");
    EXPECT_EQ(res->headers.Get("x-echo-path"), "/a b/c");
    EXPECT_EQ(res->headers.Get("x-echo-query"), "x=1&y=%2F");
    EXPECT_EQ(res->headers.Get("x-echo-peer"), "127.0.0.1");
    EXPECT_EQ(res->headers.Get("x-echo-custom"), "v");
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(peers.size(), 1u);  // one kept-alive connection (one peer port) served all three
}

TEST(HttpServer, StreamsChunksAfterFlushAndAnswersHeadWithoutBody) {
  RunningServer s({}, [](const Request& r, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("first;");
    if (r.path == "/stream") {
      // Flushing sends the header before the body's length is known, which is why this answer is
      // chunked. The /plain path never flushes, so its length can still be counted.
      w.Flush();
      w.Write("second");
      w.Flush();
    }
  });
  RawConnection conn(s.port());
  // Connection: close makes the server end the stream after the answer, which gives ReadAll an end
  // to read to.
  conn.Send("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = conn.ReadAll();
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
  EXPECT_NE(raw.find("6\r\nfirst;\r\n"), std::string::npos) << raw;
  // Each chunk is its size in hex, then its bytes; both texts are 6 long, and the chunk of size 0
  // ends the body.
  EXPECT_NE(raw.find("6\r\nsecond\r\n0\r\n\r\n"), std::string::npos) << raw;

  RawConnection head(s.port());
  head.Send("HEAD /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string h = head.ReadAll();
  // HEAD announces the 6 bytes of "first;" that the handler wrote, yet nothing follows the blank
  // line.
  EXPECT_NE(h.find("Content-Length: 6\r\n"), std::string::npos) << h;
  EXPECT_TRUE(h.ends_with("\r\n\r\n")) << h;
}

TEST(HttpServer, BadInputGetsClean4xx) {
  ServerOptions o;
  o.maxHeaderBytes = 2048;
  o.maxBodyBytes = 1024;
  RunningServer s(o, [](const Request&, ResponseWriter& w) { w.Write("ok"); });
  struct Case { std::string bytes; std::string status; };
  // The third header alone exceeds 2048 bytes with its 4096 letters, and the body of 2048 is twice
  // the limit of 1024. The last two fail on the target: %zz is no hex escape, and "relative" lacks
  // the leading slash.
  std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'b'), "HTTP/1.1 413"},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    RawConnection conn(s.port());
    conn.Send(c.bytes);
    std::string got = conn.ReadAll(2s);
    EXPECT_TRUE(got.starts_with(c.status)) << c.bytes.substr(0, 40) << " -> " << got.substr(0, 60);
  }
  HttpClient client({});
  EXPECT_EQ(Get(client, s.url("/still-serving")).body, "ok");
}

TEST(HttpServer, AnswersExpectContinue) {
  RunningServer s({}, [](const Request& r, ResponseWriter& w) { w.Write(std::to_string(r.body.size())); });
  RawConnection conn(s.port());
  conn.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  // The body is held back until the interim answer is here, so the server has to send it on the
  // strength of the header alone.
  EXPECT_NE(conn.ReadUntil("100 Continue\r\n\r\n", 2s).find("HTTP/1.1 100 Continue"), std::string::npos);
  conn.Send("hello");
  EXPECT_TRUE(conn.ReadAll().ends_with("\r\n\r\n5"));
}

TEST(HttpServer, ClosesConnectionsThatDoNotSendAHeaderInTime) {
  ServerOptions o;
  o.readHeaderTimeout = 200ms;
  RunningServer s(o, [](const Request&, ResponseWriter& w) { w.Write("ok"); });
  std::vector<std::unique_ptr<RawConnection>> idle;
  // These connections send nothing at all; the time limit has to apply to them just as to a header
  // that was begun.
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConnection>(s.port()));
  RawConnection slow(s.port());
  slow.Send("GET / HTTP/1.1\r\nHost:");  // never finishes its header
  EXPECT_TRUE(slow.WaitClosed(3s));
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(3s));
  // A peer can see the close before the server has lowered its count, so the count gets up to a
  // second to reach 0.
  for (int i = 0; i < 100 && s.server().liveConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server().liveConnections(), 0u);
}

TEST(HttpServer, RefusesConnectionsBeyondTheCap) {
  ServerOptions o;
  o.maxConnections = 2;
  RunningServer s(o, [](const Request&, ResponseWriter& w) { w.Write("ok"); });
  RawConnection a(s.port()), b(s.port());
  // Both connections must be counted before the third one arrives, or that one could take a free
  // place and stay open.
  for (int i = 0; i < 200 && s.server().liveConnections() < 2; ++i) std::this_thread::sleep_for(5ms);
  RawConnection c(s.port());
  EXPECT_TRUE(c.WaitClosed(2s));
  a.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(a.ReadAll().ends_with("ok"));
}

TEST(HttpServer, HandlerExceptionBecomes500) {
  RunningServer s({}, [](const Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  HttpClient c({});
  auto res = Get(c, s.url("/"));
  EXPECT_EQ(res.status, 500);
  // The client gets a fixed text; the exception's own message, "boom", does not appear in the
  // body.
  EXPECT_EQ(res.body, "Internal Server Error\n");
}

TEST(HttpServer, PortInUseFailsToStart) {
  RunningServer first({}, [](const Request&, ResponseWriter&) {});
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = first.port();
  // The error comes from Create, before any Serve, because the port is already taken at that
  // point.
  auto second = HttpServer::Create(o, [](const Request&, ResponseWriter&) {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("in use"), std::string::npos) << second.error().message;
}

TEST(HttpServer, ShutdownLetsRunningRequestsFinishAndEndsStreams) {
  std::latch entered(1);
  std::atomic<bool> streamSawShutdown{false};
  RunningServer s({}, [&](const Request& r, ResponseWriter& w) {
    if (r.path == "/stream") {
      w.Flush();
      while (!r.shutdown.stop_requested()) std::this_thread::sleep_for(5ms);
      streamSawShutdown = true;
      return;
    }
    entered.count_down();
    std::this_thread::sleep_for(300ms);
    w.Write("finished");
  });
  HttpClient c({});
  auto slow = std::async(std::launch::async, [&] { return Get(c, s.url("/slow")); });
  RawConnection stream(s.port());
  stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The header arrives through the handler's Flush, so once it is read the stream is known to be
  // running.
  stream.ReadUntil("\r\n\r\n");
  RawConnection idle(s.port());
  // Makes sure the slow request is inside its handler, with up to 300 ms of work left, when the
  // shutdown begins.
  entered.wait();
  auto r = s.Shutdown();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(slow.get().body, "finished");
  EXPECT_TRUE(streamSawShutdown);
  EXPECT_TRUE(idle.WaitClosed(1s));
}

TEST(HttpServer, ShutdownGivesUpAfterTheGrace) {
  ServerOptions o;
  o.shutdownGrace = 100ms;
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  RunningServer s(o, [&](const Request&, ResponseWriter& w) {
    entered.count_down();
    // Blocks well past the 100 ms grace, so Shutdown has to return DeadlineExceeded while this
    // request is still running.
    released.wait();
    w.Write("late");
  });
  RawConnection conn(s.port());
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();
  auto r = s.Shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::DeadlineExceeded);
  // The handler is still waiting at this point; this lets it write its answer and return.
  release.set_value();
}

}  // namespace
}  // namespace orvo::http
