#pragma once
// The HTTP(S) client of every outgoing call (libcurl underneath). Each
// concern builds its own client with a fixed overall time limit.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/http.h"

namespace orvo::http {

struct FormPart {
  std::string name;
  std::string filename;     // empty for a plain field
  std::string contentType;  // empty: libcurl's default
  std::string data;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::vector<FormPart> form;  // non-empty: sent as multipart/form-data
  // When set, the URL's host is connected at this numeric address and never
  // looked up: the caller checked the address it resolved, and a second
  // lookup cannot swap it.
  std::string connectAddress;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string effectiveUrl;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{180000};
  // Limit of the TCP connect plus the TLS handshake; 0 leaves libcurl's default.
  std::chrono::milliseconds connectTimeout{0};
  bool followRedirects = true;
  // Ignores http_proxy / https_proxy / all_proxy from the environment.
  bool noProxy = false;
  // Called inside the TLS handshake with the DER bytes of the peer's leaf
  // certificate; returning false aborts the handshake. When set, the usual
  // chain verification is replaced by this check and TLS session reuse is off,
  // so every new connection runs it.
  std::function<bool(std::string_view leafDer)> verifyPeer;
  // Largest response body kept; a longer body fails the request.
  size_t maxResponseBytes = 256u << 20;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Transport failures come back as errors: DeadlineExceeded for the time
  // limit, Unavailable otherwise; an HTTP status is never an error. A header
  // name or value with CR, LF or NUL is refused (InvalidArgument) unsent.
  Result<ClientResponse> Do(const ClientRequest& req) const;

  const ClientOptions& options() const { return options_; }

  struct Pool;

 private:
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Ends every transfer of every client in the process and fails later calls:
// the last step of the server's shutdown, so no thread waits out a time limit
// of up to 600 s.
void AbortAllTransfers();

// Query escaping (RFC 3986 unreserved characters stay).
std::string QueryEscape(std::string_view s);

}  // namespace orvo::http
