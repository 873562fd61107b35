#include "cloud/proxy.h"

#include <array>
#include <chrono>
#include <exception>

#include "cloud/backend.h"
#include "cloud/cert.h"
#include "cloud/identity.h"
#include "core/logx.h"
#include "core/util.h"
#include "httpapi/guard.h"
#include "httpapi/json_io.h"

namespace orvo::proxy {

namespace {

const logx::Logger kLog("Proxy");

constexpr std::array<std::string_view, 8> kHopByHop = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",    "transfer-encoding",  "upgrade"};

// Request headers the outgoing call sets itself: the target's Host, the
// length of the body it carries, and Accept-Encoding, because only the
// Content-Type of the reply goes back and a compressed body would reach the
// caller without the Content-Encoding that says so.
// The shared secret that lets a remote caller past the guard is the
// terminal's own and never leaves it.
constexpr std::array<std::string_view, 4> kNotCopied = {"host", "content-length", "accept-encoding",
                                                        "x-orvo-proxy-secret"};

constexpr std::array<std::string_view, 7> kPurgeAllowlist = {
    "/api/v1/client/heartbeat",
    "/api/v1/client/t2med-error",
    "/api/v1/client/setup-snapshot",
    "/api/v1/document/classify",
    "/api/v1/abrechnung/csv-import/behandlungsfaelle",
    "/api/v1/abrechnung/sync/kvdt",
    "/api/v1/abrechnung/sync/tagesliste",
};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (auto s : set)
    if (s == name) return true;
  return false;
}

void InternalError(http::ResponseWriter& w) {
  http::WriteText(w, 500, "Internal Server Error");
}

// The escaped path and query as received, without the leading "/proxy".
// Empty when the rest does not begin with "/": a prefix written with escapes
// ("/proxy%2f@host") would otherwise run into the authority of the URL.
std::string targetPath(const http::Request& req) {
  std::string_view target = req.target;
  // An absolute-form target ("http://host/proxy/x") counts from its path on.
  if (size_t scheme = target.find("://");
      scheme != std::string_view::npos && !target.starts_with('/')) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path.starts_with("/proxy")) path.remove_prefix(6);
  std::string out = path.empty() ? "/" : std::string(path);
  if (!out.starts_with('/')) return {};
  if (!query.empty()) out.append("?").append(query);
  return out;
}

void PurgeAfter401(const http::Request& req, const std::string& backendPath) {
  logx::Meta meta{{"method", req.method}, {"backendPath", backendPath}};
  if (purgeAllowlisted(req.method, backendPath)) {
    kLog.Warn("401; terminal identity purge skipped (allowlisted route)", meta);
    return;
  }
  kLog.Warn("401 triggering terminal identity purge", meta);
  try {
    identity::Purge();
  } catch (const std::exception& e) {
    kLog.Error("Purge after 401 failed", logx::Meta{{"error", e.what()}});
  } catch (...) {
    kLog.Error("Purge after 401 failed", logx::Meta{{"error", "unknown failure"}});
  }
}

void Forward(const http::HttpClient& client, const http::Request& req, http::ResponseWriter& w) {
  std::string base = backend::BaseURL(backend::HostText::Trimmed);
  if (base.empty()) return InternalError(w);
  std::string path = targetPath(req);
  if (path.empty()) return http::BadRequest(w);

  http::ClientRequest out;
  out.method = req.method;
  out.url = base + path;
  out.body = req.body;
  for (const auto& [name, value] : req.headers.fields()) {
    std::string lower = util::ToLower(name);
    if (Contains(kHopByHop, lower) || Contains(kNotCopied, lower)) continue;
    out.headers.Add(name, value);
  }
  std::string token = cert::LoadToken();
  if (!token.empty()) {
    if (!backend::ValidHeaderValue(token)) {
      kLog.Error("Error in proxy request",
                 logx::Meta{{"error", "invalid header field value for \"Authorization\""}});
      return InternalError(w);
    }
    out.headers.Set("Authorization", "Bearer " + token);
  }

  auto res = client.Do(out);
  if (!res) {
    kLog.Error("Error in proxy request", logx::Meta{{"error", res.error().message}});
    return InternalError(w);
  }
  if (res->status == 401 && !cert::LoadToken().empty()) PurgeAfter401(req, normalizePathname(path));

  if (res->headers.Has("Content-Type"))
    w.header().Set("Content-Type", res->headers.Get("Content-Type"));
  w.WriteHeader(res->status);
  if (!res->body.empty()) w.Write(res->body);
}

}  // namespace

const http::HttpClient& Client() {
  static const http::HttpClient kClient(
      http::ClientOptions{.timeout = std::chrono::seconds(600), .followRedirects = false});
  return kClient;
}

void handle(const http::Request& req, http::ResponseWriter& w) {
  Forward(Client(), req, w);
}

http::Handler Handler(const http::HttpClient& client) {
  return [&client](const http::Request& req, http::ResponseWriter& w) { Forward(client, req, w); };
}

void Register(http::Router& mux) {
  mux.Handle("/proxy/", httpapi::Guard(handle, httpapi::kProxyBody));
}

std::string normalizePathname(std::string_view path) {
  path = path.substr(0, path.find('?'));
  while (path.ends_with('/')) path.remove_suffix(1);
  return path.empty() ? "/" : std::string(path);
}

bool purgeAllowlisted(std::string_view method, std::string_view normalizedPath) {
  return util::ToLower(method) == "post" && Contains(kPurgeAllowlist, normalizedPath);
}

}  // namespace orvo::proxy
