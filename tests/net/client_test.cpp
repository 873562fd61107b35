#include "net/client.h"

#include <gtest/gtest.h>

#include "raw_client.h"
#include "server_fixture.h"

namespace orvo::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  RunningServer s({}, [](const Request& r, ResponseWriter& w) {
    if (r.path == "/from") {
      w.header().Set("Location", "/to");
      w.WriteHeader(302);
      return;
    }
    w.Write("arrived");
  });
  ClientRequest req;
  req.url = s.url("/from");
  auto followed = HttpClient({.followRedirects = true}).Do(req);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  auto kept = HttpClient({.followRedirects = false}).Do(req);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.Get("Location"), "/to");
}

TEST(HttpClient, SendsOnlyTheHeadersItWasGiven) {
  Headers seen;
  std::string body;
  RunningServer s({}, [&](const Request& r, ResponseWriter&) {
    seen = r.headers;
    body = r.body;
  });
  ClientRequest req;
  req.method = "POST";
  req.url = s.url("/x");
  req.body = std::string(2 << 20, 'z');  // large enough that libcurl would ask for 100-continue
  ASSERT_TRUE(HttpClient({}).Do(req));
  EXPECT_FALSE(seen.Has("Content-Type"));
  EXPECT_FALSE(seen.Has("Accept"));
  EXPECT_FALSE(seen.Has("Expect"));
  EXPECT_EQ(body.size(), 2u << 20);
}

TEST(HttpClient, SendsMultipartForms) {
  std::string type, body;
  RunningServer s({}, [&](const Request& r, ResponseWriter&) {
    type = r.headers.Get("Content-Type");
    body = r.body;
  });
  ClientRequest req;
  req.method = "POST";
  req.url = s.url("/upload");
  req.form = {{"file", "scan.pdf", "application/pdf", "%PDF-1.4"}, {"room", "", "", "A"}};
  ASSERT_TRUE(HttpClient({}).Do(req));
  EXPECT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  EXPECT_NE(body.find("name=\"file\"; filename=\"scan.pdf\""), std::string::npos);
  EXPECT_NE(body.find("Content-Type: application/pdf\r\n\r\n%PDF-1.4"), std::string::npos);
  EXPECT_NE(body.find("name=\"room\"\r\n\r\nA"), std::string::npos);
}

TEST(HttpClient, TransportFailuresAreErrors) {
  int port = testing::FreePort();
  ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = HttpClient({}).Do(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Unavailable);
  EXPECT_NE(refused.error().message.find("Connection refused"), std::string::npos) << refused.error().message;

  RunningServer slow({}, [](const Request&, ResponseWriter&) { std::this_thread::sleep_for(500ms); });
  req.url = slow.url("/slow");
  auto timedOut = HttpClient({.timeout = 100ms}).Do(req);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().code, ErrorCode::DeadlineExceeded);

  RunningServer big({}, [](const Request&, ResponseWriter& w) { w.Write(std::string(4096, 'x')); });
  req.url = big.url("/big");
  auto tooBig = HttpClient({.maxResponseBytes = 1024}).Do(req);
  ASSERT_FALSE(tooBig);

  req.url = "file:///etc/passwd";
  EXPECT_FALSE(HttpClient({}).Do(req));
}

TEST(HttpClient, RefusesHeaderInjection) {
  RunningServer s({}, [](const Request&, ResponseWriter& w) { w.Write("ok"); });
  ClientRequest req;
  req.url = s.url("/");
  req.headers.Set("X-API-Key", "secret\r\nX-Evil: 1");
  auto r = HttpClient({}).Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
}

TEST(HttpClient, EscapesQueries) {
  EXPECT_EQ(QueryEscape("a b&c=d/ü~"), "a%20b%26c%3Dd%2F%C3%BC~");
}

}  // namespace
}  // namespace orvo::http
