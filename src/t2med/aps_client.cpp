#include "t2med/aps_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/util.h"
#include "net/url.h"
#include "t2med/pin.h"

namespace orvo::t2med {

namespace {

// The refusal text of the last pin check on this thread. libcurl runs the
// handshake, and with it the check, on the thread that sends the request, so
// the request can report why the handshake was aborted.
thread_local std::optional<std::string> t_pinRefusal;

bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<std::string> dialAddress(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Fail(ErrorCode::InvalidArgument, fmt::format("{}: \"{}\"", why, url));
  };
  // The same parser that libcurl reads the URL with, so the pin belongs to
  // the address that is really dialled.
  auto parts = http::ParseURL(url);
  if (!parts) return bad("invalid URL");
  if (parts->scheme != "https") return bad("only https URLs are allowed");
  if (parts->host.empty() || parts->host == "[]") return bad("missing host in URL");
  std::string_view port = parts->port.empty() ? std::string_view("443") : std::string_view(parts->port);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
    return bad("invalid port in URL");
  return util::ToLower(parts->host) + ":" + std::to_string(number);
}

std::shared_ptr<const http::HttpClient> ApsClient::clientFor(const std::string& hostPort,
                                                             milliseconds timeout) const {
  std::lock_guard lk(mu_);
  // After a pin reset no connection from before is used again: a request
  // already running keeps its client until it ends, then the pool goes.
  if (uint64_t generation = apsPinGeneration(); generation != pinGeneration_) {
    clients_.clear();
    pinGeneration_ = generation;
  }
  auto& slot = clients_[{hostPort, timeout.count()}];
  if (!slot) {
    http::ClientOptions opts;
    opts.timeout = timeout;
    // 10 s for the TCP connect plus 15 s for the TLS handshake: libcurl's
    // connect limit covers both phases together.
    opts.connectTimeout = std::chrono::seconds(25);
    opts.noProxy = true;  // the practice server is always reached directly
    opts.followRedirects = false;
    opts.verifyPeer = [hostPort](std::string_view leafDer) {
      auto verdict = verifyApsPin(hostPort, leafDer);
      if (verdict) return true;
      t_pinRefusal = verdict.error().message;
      return false;
    };
    slot = std::make_shared<const http::HttpClient>(std::move(opts));
  }
  return slot;
}

Result<http::ClientResponse> ApsClient::Do(const http::ClientRequest& req,
                                           milliseconds callLimit) const {
  auto hostPort = dialAddress(req.url);
  if (!hostPort) return Fail(hostPort.error());
  milliseconds timeout = callLimit > milliseconds(0) ? std::min(callLimit, limit_) : limit_;
  auto client = clientFor(*hostPort, timeout);
  t_pinRefusal.reset();
  auto res = client->Do(req);
  std::optional<std::string> refusal = std::exchange(t_pinRefusal, std::nullopt);
  if (!res && refusal) {
    std::string method = req.method.empty() ? "GET" : req.method;
    return Fail(ErrorCode::PermissionDenied,
                fmt::format("{} \"{}\": {}", method, req.url, *refusal));
  }
  return res;
}

std::shared_ptr<ApsClient> NewApsClient(milliseconds limit) {
  return std::make_shared<ApsClient>(limit);
}

const ApsClient& apsClient() {
  static const ApsClient kClient(kApsClientLimit);
  return kClient;
}

Outcome<json> apsRequest(std::string_view method, const std::string& url,
                         const http::Headers& headers, const std::optional<json>& body,
                         milliseconds timeout) {
  if (timeout < milliseconds(1)) timeout = kApsCallLimit;
  http::ClientRequest req;
  req.method = method.empty() ? "GET" : std::string(method);
  req.url = url;
  if (body) req.body = DumpJSON(*body);
  for (const auto& [name, value] : headers.fields()) {
    // A line break would smuggle further header lines into the request.
    if (!validHeaderText(name) || !validHeaderText(value))
      return Unexpected(transportError{0,
                                       fmt::format("invalid header field value for \"{}\"", name),
                                       ErrorCode::InvalidArgument});
    req.headers.Add(name, value);
  }

  auto res = apsClient().Do(req, timeout);
  if (!res) return Unexpected(transportError{0, res.error().message, res.error().code});
  if (res->status < 200 || res->status > 299)
    return Unexpected(transportError{
        res->status, fmt::format("Request failed with status code {}", res->status)});
  if (res->body.empty()) return json::object();
  json reply = json::parse(res->body, nullptr, false);
  return reply.is_object() ? reply : json::object();
}

Outcome<json> apsCall(const Config& cfg, std::string_view method, std::string_view path,
                      const std::optional<json>& body, std::string_view operation, milliseconds timeout) {
  auto reply = apsRequest(method, baseURL(cfg) + std::string(path), apsHeaders(cfg), body, timeout);
  if (!reply || operation.empty()) return reply;
  if (auto ok = assertT2medOk(*reply, operation); !ok) return Unexpected(ok.error());
  return reply;
}

Outcome<json> fetchVersions(const Config& cfg) {
  return apsCall(cfg, "GET", "/selfcheckin/v1/start/versionenabfragen", std::nullopt, "versionenabfragen",
                 kApsCallLimit);
}

}  // namespace orvo::t2med
