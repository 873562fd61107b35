// The FHIR client: T2med's FHIR endpoint over the pinned APS connection with
// its own 60 s limit, and the address check that guards the connection.

#include <fmt/format.h>

#include "core/hook.h"
#include "fhir/detail.h"
#include "net/client.h"
#include "net/url.h"
#include "t2med/aps_client.h"

namespace orvo::fhir {

namespace {

Hook<Resolver> g_resolver;

const t2med::ApsClient& fhirClient() {
  static const auto kClient = t2med::NewApsClient(kFhirClientLimit);
  return *kClient;
}

Result<std::vector<std::string>> resolve(const std::string& host) {
  if (auto r = g_resolver.Get()) return r(host);
  return http::ResolveHost(host);
}

}  // namespace

void SetResolverForTesting(Resolver resolver) { g_resolver.Set(std::move(resolver)); }

std::string trimTrailingSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string encodeURIComponent(std::string_view s) { return http::QueryEscape(s); }

http::Headers apsHeaders(const FhirConfig& cfg, std::string_view token) {
  http::Headers h;
  h.Set("Content-Type", "application/fhir+json");
  h.Set("Accept", "application/fhir+json");
  h.Set("Prefer", "return=OperationOutcome");
  h.Set("X-API-Key", cfg.APIKey);
  h.Set("Authorization", "Bearer " + std::string(token));
  return h;
}

Outcome<ApsReply> apsDo(std::string_view method, const std::string& url, const http::Headers& headers,
                        const std::optional<json>& body) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  req.headers = headers;
  if (body) req.body = DumpJSON(*body);
  auto parts = http::ParseURL(url);
  if (!parts) return std::unexpected(httpError{0, fmt::format("ungueltige FHIR-URL \"{}\"", url)});

  // The address actually connected is checked too: a listed host name may
  // resolve to a metadata address. The host is resolved once here and the
  // connection pinned to the checked address.
  if (parts->host.starts_with('[')) {
    if (isLinkLocalAddress(parts->host.substr(1, parts->host.size() - 2)))
      return std::unexpected(httpError{400, std::string(kLinkLocal)});
  } else {
    auto addresses = resolve(parts->host);
    if (!addresses || addresses->empty())
      return std::unexpected(httpError{0, addresses ? "Could not resolve host: " + parts->host
                                                    : addresses.error().message});
    for (const auto& a : *addresses)
      if (isLinkLocalAddress(a)) return std::unexpected(httpError{400, std::string(kLinkLocal)});
    req.connectAddress = addresses->front();
  }

  auto res = fhirClient().Do(req);
  if (!res) return std::unexpected(httpError{0, res.error().message});
  ApsReply reply{res->status, json::object()};
  if (!res->body.empty()) {
    json doc = json::parse(res->body, nullptr, false);
    if (doc.is_object()) reply.body = std::move(doc);
  }
  return reply;
}

}  // namespace orvo::fhir
