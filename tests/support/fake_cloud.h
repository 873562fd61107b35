#pragma once
// A fake cloud backend for tests: a real HTTP server on 127.0.0.1 with a free
// port that records every request and answers from a per-test script.
//
//   FakeCloud cloud;
//   cloud.UseAsBackend(env);                       // BACKEND_HOST/PORT -> the fake
//   cloud.On("POST /api/v1/certificate/validate", CloudReply::Json(200, {{"valid", true}}));
//   cloud.Queue("GET /api/v1/x", CloudReply::Text(503, "busy"));  // once, before On
//   ... run the code under test ...
//   EXPECT_EQ(cloud.Requests("POST /api/v1/certificate/validate").size(), 1u);
//
// A route is "METHOD /path" (path decoded, without the query). A route ending
// in "*" matches every path that begins with the part before it; the exact
// route wins, then the longest prefix. Unscripted requests get 404.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "env_guard.h"
#include "net/http.h"

namespace orvo::testing {

struct CloudRequest {
  std::string method;
  std::string path;    // decoded
  std::string query;   // raw, after "?"
  std::string target;  // as received
  http::Headers headers;
  std::string body;

  std::string route() const { return method + " " + path; }
};

struct CloudReply {
  int status = 200;
  http::Headers headers;
  std::string body;
  // Waits this long before answering; the wait ends early when the fake stops.
  std::chrono::milliseconds delay{0};

  static CloudReply Json(int status, const json& body);
  static CloudReply Text(int status, std::string body,
                         std::string contentType = "text/plain; charset=utf-8");
  CloudReply& Header(std::string_view name, std::string_view value) {
    headers.Add(name, value);
    return *this;
  }
  CloudReply& Delay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

class FakeCloud {
 public:
  using Script = std::function<CloudReply(const CloudRequest&)>;

  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // The standing answer of a route, for every request that finds no queued reply.
  void On(const std::string& route, Script script);
  void On(const std::string& route, CloudReply reply);
  // A one-time answer; queued answers of a route go out in order before On's.
  void Queue(const std::string& route, CloudReply reply);

  // Every request so far in arrival order, or only those of one exact route.
  std::vector<CloudRequest> Requests() const;
  std::vector<CloudRequest> Requests(const std::string& route) const;
  // Waits until at least n requests arrived; false after the timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least n requests of one exact route arrived.
  bool WaitForRequests(const std::string& route, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Replies sent so far (a request counts once its answer was written).
  size_t Answered() const;

  int port() const;
  std::string hostPort() const;  // "127.0.0.1:<port>"
  std::string url(const std::string& path) const;
  // Points BACKEND_HOST and BACKEND_PORT at the fake (plain HTTP).
  void UseAsBackend(EnvGuard& env) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A backend that does not speak HTTP: every connection on 127.0.0.1:<port> gets
// the given bytes once its first bytes arrived, and is then closed.
class RawBackend {
 public:
  explicit RawBackend(std::string reply);
  ~RawBackend();
  RawBackend(const RawBackend&) = delete;
  RawBackend& operator=(const RawBackend&) = delete;

  int port() const { return port_; }
  void UseAsBackend(EnvGuard& env) const;

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orvo::testing
