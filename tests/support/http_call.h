#pragma once
// The tests' own HTTP calls to a server under test.

#include <chrono>
#include <string>

#include "net/client.h"

namespace orvo::testing {

// A client for the tests' own calls: no redirects, so 3xx replies stay visible.
inline const http::HttpClient& TestClient() {
  static const http::HttpClient kClient(
      http::ClientOptions{.timeout = std::chrono::seconds(20), .followRedirects = false});
  return kClient;
}

inline http::ClientResponse Call(const std::string& method, const std::string& url,
                                 std::string body = {}, http::Headers headers = {}) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  auto res = TestClient().Do(req);
  if (!res) return http::ClientResponse{.status = -1, .body = res.error().message};
  return *res;
}

}  // namespace orvo::testing
