#include "net/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

// A peer that keeps the first connection open after its first answer, reads
// every further request on it in full and then closes it unanswered, as a
// server or load balancer does that drops an idle connection just as it is
// reused. Requests on later connections are answered. It counts the requests
// with a body that reached it.
class DroppingPeer {
 public:
  DroppingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 8);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~DroppingPeer() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/call"; }
  int bodies() const { return bodies_.load(); }

 private:
  // Reads one request (headers and a Content-Length body); false at end of stream.
  bool readRequest(int fd, std::string& buffer) {
    for (;;) {
      size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        if (size_t at = buffer.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(buffer.substr(at + 16));
        if (buffer.size() >= end + 4 + length) {
          if (length > 0) ++bodies_;
          buffer.erase(0, end + 4 + length);
          return true;
        }
      }
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  void serve(std::stop_token st) {
    static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (int connection = 0; !st.stop_requested(); ++connection) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string buffer;
      if (readRequest(fd, buffer)) {
        (void)::write(fd, kOk.data(), kOk.size());
        if (connection == 0 && readRequest(fd, buffer)) {
          ::close(fd);  // the kept connection dies with the request unanswered
          continue;
        }
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> bodies_{0};
  std::jthread thread_;
};

// A request whose kept connection died after sending fails instead of being
// sent again on a new connection: the peer may have acted on it, and only the
// caller knows whether a second copy is harmless.
TEST(HttpClient, NeverSendsARequestWithABodyTwice) {
  for (bool form : {false, true}) {
    SCOPED_TRACE(form ? "multipart form" : "plain body");
    DroppingPeer peer;
    HttpClient client({.timeout = 5s});
    ClientRequest req;
    req.method = "POST";
    req.url = peer.url();
    if (form) req.form = {{"file", "scan.pdf", "application/pdf", "%PDF-1.4"}};
    else req.body = R"({"room":"A"})";
    auto first = client.Do(req);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    auto second = client.Do(req);  // on the kept connection, which the peer drops
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ErrorCode::Unavailable);
    EXPECT_EQ(peer.bodies(), 2);
    // The client itself is fine: the next call opens a new connection.
    auto third = client.Do(req);
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(peer.bodies(), 3);
  }
}

TEST(HttpClient, EscapesQueries) {
  EXPECT_EQ(QueryEscape("a b&c=d/ü~"), "a%20b%26c%3Dd%2F%C3%BC~");
}

}  // namespace
}  // namespace orvo::http
