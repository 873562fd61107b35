// Fuzz target of the FHIR target guard.
//
// Every input is a base URL as a caller of /fhir/intake could send it. The
// guard must never fail hard, and whatever it lets through must be an https
// URL without user info whose host, as the client parses and dials it, is on
// the allow-list and is not a link-local address.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/util.h"
#include "fhir/detail.h"
#include "net/url.h"
#include "t2med/aps_client.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("check failed: %s\n", what);
    std::abort();
  }
}

const std::vector<std::string>& allowList() {
  static const std::vector<std::string> kAllowed = {"fhir.praxis.local", "aps.praxis.local:16567",
                                                    "https://[::1]:9443/", "169.254.169.254", "10.0.0.5"};
  return kAllowed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto verdict = orvo::fhir::assertFhirBaseAllowed(url, allowList());
  if (!verdict) {
    check(verdict.error().Status == 400, "a refusal is a 400");
    return 0;
  }
  auto parts = orvo::http::ParseURL(orvo::util::Trim(url));
  check(parts.has_value(), "an allowed URL parses");
  check(parts->scheme == "https", "an allowed URL is https");
  check(!parts->userInfo, "an allowed URL has no user info");
  std::string host = orvo::util::ToLower(parts->host);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  check(!orvo::fhir::isLinkLocalAddress(host), "an allowed host is not link-local");
  bool listed = false;
  for (const auto& entry : allowList()) {
    auto e = orvo::fhir::normalizeEntry(entry);
    listed = listed || (e && e->host == host && (e->port.empty() || e->port == parts->port));
  }
  check(listed, "an allowed host is on the list");
  // The pinned client dials the host the guard looked at.
  if (auto dial = orvo::t2med::dialAddress(orvo::util::Trim(url))) {
    std::string dialHost = dial->substr(0, dial->rfind(':'));
    check(orvo::util::ToLower(parts->host) == dialHost, "the client dials the guarded host");
  }
  return 0;
}
