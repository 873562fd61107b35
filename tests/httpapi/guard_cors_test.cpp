/*
 * Checks who may call the HTTP server and how it answers: recognising loopback peers, the Guard
 * wrapper around a handler, CORS headers, Host and Origin admission, and the helpers that bound,
 * read and write JSON. Handlers are called directly, with a request from MakeRequest and a
 * Recorder in place of the response writer, so a test reads status, headers and body from the
 * Recorder. Tests that depend on environment variables hold an EnvGuard and set or unset those
 * variables before the calls they affect.
 */
#include <gtest/gtest.h>

#include "env_guard.h"
#include "httpapi/boundary.h"
#include "httpapi/guard.h"
#include "httpapi/json_io.h"
#include "httpapi/server.h"
#include "net/url.h"
#include "recorder.h"

namespace orvo::httpapi {
namespace {

using testing::EnvGuard;
using testing::MakeRequest;
using testing::Recorder;

TEST(Loopback, Addresses) {
  // The first entry of the list below spells out Case so that the element type can be deduced; the
  // others can then be bare braces.
  struct Case { const char* addr; bool loopback; };
  // The port and the brackets are optional, all of 127.x.x.x counts, and so does an IPv4 loopback
  // address mapped into IPv6. The name "localhost" does not: only literal addresses are accepted,
  // and an empty string is not loopback.
  for (Case c : {Case{"127.0.0.1:5000", true}, {"127.8.9.1:1", true}, {"[::1]:80", true}, {"::1", true},
                 {"[::ffff:127.0.0.1]:80", true}, {"::ffff:127.0.0.1", true}, {"127.0.0.1", true},
                 {"localhost:80", false}, {"192.168.1.5:80", false}, {"[::2]:80", false}, {"", false},
                 {"10.0.0.1", false}}) {
    EXPECT_EQ(IsLoopbackAddress(c.addr), c.loopback) << c.addr;
  }
}

TEST(Guard, LoopbackPassesRemoteNeedsTheSecret) {
  EnvGuard env;
  int called = 0;
  auto guarded = Guard([&](const http::Request&, http::ResponseWriter& w) {
    ++called;
    w.WriteHeader(200);
  });
  // A null secretHeader leaves the header out, while "" sends it empty; the two are different
  // cases for the guard.
  auto run = [&](const std::string& peer, const char* secretHeader) {
    auto req = MakeRequest("GET", "/sync/status", peer);
    if (secretHeader) req.headers.Set("X-Orvo-Proxy-Secret", secretHeader);
    Recorder w;
    guarded(req, w);
    return w;
  };
  // Without a configured secret, loopback still passes, and a remote caller sending an empty
  // header must not be taken as matching the unset secret.
  env.Unset("PROXY_SHARED_SECRET");
  EXPECT_EQ(run("127.0.0.1:1", nullptr).code, 200);
  EXPECT_EQ(run("[::1]:1", nullptr).code, 200);
  Recorder refused = run("192.168.1.5:1", "");
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.body,
            "{\"detail\":\"Diese Route ist nur lokal auf dem Terminal-PC erreichbar.\",\"error\":\"Forbidden\"}\n");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json; charset=utf-8");
  env.Set("PROXY_SHARED_SECRET", "s3cret");
  EXPECT_EQ(run("192.168.1.5:1", "s3cret").code, 200);
  // The secret is compared exactly: a trailing space or different case is refused.
  EXPECT_EQ(run("192.168.1.5:1", "s3cret ").code, 403);
  EXPECT_EQ(run("192.168.1.5:1", "S3CRET").code, 403);
  EXPECT_EQ(run("192.168.1.5:1", nullptr).code, 403);
  // Three calls got through: two from loopback and one with the right secret. The refused ones
  // never reached the wrapped handler.
  EXPECT_EQ(called, 3);
}

TEST(Cors, PreflightAndOrigins) {
  EnvGuard env;
  env.Set("ORVO_ALLOWED_ORIGINS", " https://kiosk.example , https://other ");
  Server server(3000, "/nonexistent");
  // The handler answers 201 so that its reply can be told from the 204 of a preflight.
  server.Mux().Handle("/x", [](const http::Request&, http::ResponseWriter& w) { w.WriteHeader(201); });
  auto handler = server.Handler();
  auto send = [&](const std::string& method, const std::string& origin, bool askHeaders) {
    auto req = MakeRequest(method, "/x");
    if (!origin.empty()) req.headers.Set("Origin", origin);
    if (askHeaders) req.headers.Set("Access-Control-Request-Headers", "content-type");
    Recorder w;
    handler(req, w);
    return w;
  };
  Recorder pre = send("OPTIONS", "http://localhost:3000", true);
  EXPECT_EQ(pre.code, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(pre.headers.Get("Vary"), "Origin");

  // A foreign preflight gets the same 204 but no headers at all. The missing
  // Access-Control-Allow-Origin is what makes a browser refuse the real request.
  Recorder foreign = send("OPTIONS", "http://localhost:3001", true);
  EXPECT_EQ(foreign.code, 204);
  EXPECT_TRUE(foreign.headers.empty());

  // The scheme is part of an origin, so https on the terminal's own host and port is foreign.
  EXPECT_FALSE(send("GET", "https://localhost:3000", false).headers.Has("Access-Control-Allow-Origin"));
  EXPECT_TRUE(send("GET", "https://kiosk.example", false).headers.Has("Access-Control-Allow-Origin"));
  EXPECT_TRUE(send("GET", "http://127.0.0.1:3000", false).headers.Has("Access-Control-Allow-Origin"));
  // An origin is compared whole: one that only starts like the terminal's is foreign.
  for (const char* look : {"http://localhost:30000", "http://localhost:3000.evil.example", "http://localhost:3000/",
                           "http://127.0.0.1:30001", "https://kiosk.example.evil"})
    EXPECT_FALSE(send("GET", look, false).headers.Has("Access-Control-Allow-Origin")) << look;
  Recorder plain = send("GET", "http://localhost:3000", false);
  EXPECT_EQ(plain.code, 201);
  EXPECT_FALSE(plain.headers.Has("Access-Control-Allow-Headers"));
}

TEST(Boundary, HostNamesOfTheTerminal) {
  EnvGuard env;
  // Mixed case and blanks are part of the test: "Empfang" has to match the host "empfang" below.
  env.Set("ORVO_ALLOWED_HOSTS", " kiosk.praxis.lan , Empfang ");
  // The machine's name may come back empty. Its table entry is then just ":3000", which must be
  // refused, hence the expectation !own.empty().
  std::string own = http::LocalHostName();
  struct Case { std::string host; bool terminal; };
  std::vector<Case> cases = {
      {"localhost", true}, {"localhost:3000", true}, {"LOCALHOST:3000", true}, {"127.0.0.1:3000", true},
      {"127.8.9.1", true}, {"[::1]:3000", true}, {"[::1]", true}, {"kiosk.praxis.lan:3000", true},
      {"empfang", true}, {own + ":3000", !own.empty()},
      {"localhost:3001", false}, {"localhost:30000", false}, {"localhost:", false}, {":3000", false},
      {"attacker.example:3000", false}, {"localhost.attacker.example", false}, {"127.0.0.1.nip.io", false},
      {"127.0.0.256", false}, {"128.0.0.1", false}, {"[::2]:3000", false}, {"[::1]:3001", false},
      {"", false}, {std::string(300, 'a'), false}};
  // A port may be missing, but if a colon is there the port must be exactly 3000: "localhost:" and
  // "localhost:30000" both fail. Names are matched whole, so "127.0.0.1.nip.io" is no loopback
  // address.
  for (const auto& c : cases) EXPECT_EQ(HostIsTerminal(c.host, 3000), c.terminal) << c.host;
}

TEST(Boundary, AdmissionRefusesRebindingAndForeignWritesBeforeTheBody) {
  EnvGuard env;
  env.Unset("ORVO_ALLOWED_HOSTS");
  env.Unset("ORVO_ALLOWED_ORIGINS");
  Server server(3000, "/nonexistent");
  // The 100 is the route's body limit, which the admission check hands back for admitted requests.
  server.Mux().Handle("/x", Guard([](const http::Request&, http::ResponseWriter&) {}, 100));
  // The result holds the body limit if the request is admitted; otherwise it is empty and the
  // refusal has been written to the Recorder. A loopback peer with a foreign Host gets 421, a
  // foreign Origin on a write gets 403.
  auto admit = server.Admission();
  struct Case {
    const char* method;
    const char* host;
    const char* origin;
    const char* peer;
    int refusal;  // 0: admitted
  } cases[] = {
      {"GET", "attacker.example:3000", "http://attacker.example:3000", "127.0.0.1:1", 421},
      {"OPTIONS", "attacker.example:3000", nullptr, "127.0.0.1:1", 421},
      {"GET", "localhost:3000", nullptr, "127.0.0.1:1", 0},
      {"GET", nullptr, nullptr, "127.0.0.1:1", 0},  // a program speaking HTTP/1.0
      {"POST", "localhost:3000", "https://evil.example", "127.0.0.1:1", 403},
      {"POST", "localhost:3000", "null", "127.0.0.1:1", 403},
      {"DELETE", "localhost:3000", "http://localhost:30001", "127.0.0.1:1", 403},
      {"POST", "localhost:3000", "http://localhost:3000", "127.0.0.1:1", 0},
      {"POST", "localhost:3000", nullptr, "127.0.0.1:1", 0},
      {"GET", "localhost:3000", "https://evil.example", "127.0.0.1:1", 0},  // reads get no CORS answer
      // Callers from the practice network name the terminal as they reach it;
      // the guard decides about them.
      {"GET", "kiosk-7:3000", nullptr, "192.168.1.5:1", 403},
      {"POST", "kiosk-7:3000", "https://evil.example", "192.168.1.5:1", 403},
  };
  for (const auto& c : cases) {
    auto req = MakeRequest(c.method, "/x", c.peer);
    // A null host or origin leaves the field out altogether, which is not the same as sending it
    // empty or as the literal origin "null".
    if (c.host) req.headers.Set("Host", c.host);
    if (c.origin) req.headers.Set("Origin", c.origin);
    Recorder w;
    auto limit = admit(req, w);
    std::string what = std::string(c.method) + " " + (c.host ? c.host : "-") + " " + (c.origin ? c.origin : "-");
    if (c.refusal == 0) {
      // This has to be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(limit.has_value()) << what << ": " << w.code;
      // Building a std::string makes this compare text instead of pointers. The admitted rows are
      // GET and POST, so each expects the route's 100.
      EXPECT_EQ(*limit, c.method == std::string("OPTIONS") ? 0u : 100u) << what;
    } else {
      EXPECT_FALSE(limit.has_value()) << what;
      EXPECT_EQ(w.code, c.refusal) << what;
    }
  }
}

TEST(Json, FieldBoundsAreCheckedOnTheRawBody) {
  struct Case { std::string body; bool ok; };
  std::vector<Case> cases = {
      {R"({"unc":"\\nas\daten"})", true},
      {"{\"a\":\"" + std::string(kMaxJSONField, 'x') + "\"}", true},
      {"{\"a\":\"" + std::string(kMaxJSONField + 1, 'x') + "\"}", false},
      {"{\"" + std::string(kMaxJSONField + 1, 'k') + "\":1}", false},
      {"{\"a\":\"" + std::string(kMaxJSONField - 1, 'x') + "\\\"\"}", false},  // escapes count as sent
      {std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'), true},
      {std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'), false},
      {"\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"", true},  // brackets inside a text
      {"\"unterminated", true},  // left to the parser
  };
  // Only sizes and nesting are measured. The bad escape \d and the unterminated text pass, while
  // kMaxJSONField - 1 letters plus a two-character escaped quote make kMaxJSONField + 1 raw
  // characters and fail.
  for (const auto& c : cases) EXPECT_EQ(CheckJSONBounds(c.body).has_value(), c.ok) << c.body.substr(0, 60);
}

TEST(Json, WriteAndDecode) {
  Recorder w;
  WriteJSON(w, 418, json{{"text", "a<b"}, {"a", 1}});
  EXPECT_EQ(w.code, 418);
  // Keys come out sorted, "<" is escaped, and the text ends with a newline.
  EXPECT_EQ(w.body, "{\"a\":1,\"text\":\"a\\u003cb\"}\n");
  Recorder empty;
  // A null value writes no body, not the text "null".
  WriteJSON(empty, 200, json(nullptr));
  EXPECT_EQ(empty.body, "");

  json target = {{"keep", true}};
  auto req = MakeRequest("POST", "/x");
  // An absent body counts as success and leaves the target as it was, so defaults put there
  // beforehand survive.
  EXPECT_TRUE(DecodeJSON(req, target));
  EXPECT_EQ(target, (json{{"keep", true}}));
  req.body = R"({"token": "123", "unknown": [1]})";
  ASSERT_TRUE(DecodeJSON(req, target));
  EXPECT_EQ(target["token"], "123");
  req.body = "{broken";
  EXPECT_FALSE(DecodeJSON(req, target));
  // Anything past 32 MiB is cut off, which leaves malformed JSON.
  req.body = "\"" + std::string(kMaxJSONBody, 'a') + "\"";
  // The body is kMaxJSONBody + 2 bytes with its quotes, so the closing quote lies beyond the cut
  // and the text never ends.
  EXPECT_FALSE(DecodeJSON(req, target));
}

}  // namespace
}  // namespace orvo::httpapi
