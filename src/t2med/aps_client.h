#pragma once
// The HTTPS client for T2med's application server and its FHIR endpoint, and
// the one request routine of the self-check-in calls.
//
// Every new TLS connection runs the certificate pin check (verifyApsPin)
// inside its handshake: libcurl hands the leaf certificate to an OpenSSL
// verify callback, which aborts the handshake on a refusal, so no request
// byte reaches a server with a changed certificate. Chain and host-name
// verification are off (the pin decides) and TLS sessions are never resumed,
// so no handshake skips the check. A kept-alive connection carries further
// requests without a new check; such connections are only ever reused by
// this pinned client for the same address.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "net/client.h"
#include "t2med/config.h"
#include "t2med/errors.h"

namespace orvo::t2med {

using std::chrono::milliseconds;

inline constexpr milliseconds kApsClientLimit = std::chrono::seconds(600);
inline constexpr milliseconds kApsCallLimit = std::chrono::seconds(180);

// The lower-case "host:port" that an https URL dials (port 443 when the URL
// names none). Anything but https is refused: the pin check needs TLS.
Result<std::string> dialAddress(std::string_view url);

class ApsClient {
 public:
  // limit: the overall time limit of every request.
  explicit ApsClient(milliseconds limit) : limit_(limit) {}

  // Sends one request over a pinned connection to the URL's address, under
  // the client's limit and, when positive and shorter, the call's own. A
  // refused pin check fails with the check's message. Redirects are not
  // followed: a pin belongs to the address that was dialled.
  Result<http::ClientResponse> Do(const http::ClientRequest& req,
                                  milliseconds callLimit = milliseconds(0)) const;

  milliseconds limit() const { return limit_; }

 private:
  std::shared_ptr<const http::HttpClient> clientFor(const std::string& hostPort,
                                                    milliseconds timeout) const;

  milliseconds limit_;
  mutable std::mutex mu_;
  // One libcurl client (with its own connection pool) per address and limit;
  // its pin hook is bound to that address.
  mutable std::map<std::pair<std::string, milliseconds::rep>,
                   std::shared_ptr<const http::HttpClient>>
      clients_;
  mutable uint64_t pinGeneration_ = 0;  // of the pin resets the clients were made under
};

// A pinned client with the given overall time limit (the FHIR bridge uses
// 60 s).
std::shared_ptr<ApsClient> NewApsClient(milliseconds limit);

// The module's own client, 600 s per request.
const ApsClient& apsClient();

// One self-check-in call: the body (if any) is sent as JSON. A 2xx reply
// gives its JSON object (an empty or undecodable body gives {}); anything
// else is a transportError: status 0 with the failure text when no reply
// came, else the HTTP status and "Request failed with status code <n>". A
// timeout below 1 ms means 180 s.
Outcome<json> apsRequest(std::string_view method, const std::string& url,
                         const http::Headers& headers, const std::optional<json>& body,
                         milliseconds timeout);

// One call of a self-check-in path below baseURL(cfg), with the
// configuration's headers; the business status is checked when operation is
// not empty.
Outcome<json> apsCall(const Config& cfg, std::string_view method, std::string_view path,
                      const std::optional<json>& body, std::string_view operation, milliseconds timeout);

// GET .../selfcheckin/v1/start/versionenabfragen, business status checked.
Outcome<json> fetchVersions(const Config& cfg);

}  // namespace orvo::t2med
