// The target guard: the caller of /fhir/intake names the FHIR endpoint, so
// every FHIR call first checks the URL with the parser the client then uses.

#include <algorithm>
#include <array>
#include <cstring>

#include "core/util.h"
#include "fhir/detail.h"
#include "net/url.h"
#include "platform/address.h"
#include "t2med/config.h"

namespace orvo::fhir {

namespace {

std::string stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

httpError refused(std::string_view message) { return httpError{400, std::string(message)}; }

// "169.254." and two more groups of one to three digits, whether or not they
// form a valid address.
bool looksLinkLocalIPv4(std::string_view host) {
  if (!host.starts_with("169.254.")) return false;
  host.remove_prefix(8);
  for (int group = 0; group < 2; ++group) {
    size_t digits = 0;
    while (digits < host.size() && host[digits] >= '0' && host[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3) return false;
    host.remove_prefix(digits);
    if (group == 0) {
      if (!host.starts_with('.')) return false;
      host.remove_prefix(1);
    }
  }
  return host.empty();
}

}  // namespace

bool isLinkLocalAddress(std::string_view address) {
  std::string text(address.substr(0, address.find('%')));  // without an IPv6 zone
  if (auto v4 = platform::ParseIPv4(text)) return (*v4)[0] == 169 && (*v4)[1] == 254;
  auto v6 = platform::ParseIPv6(text);
  if (!v6) return false;
  const std::array<unsigned char, 16>& b = *v6;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) forms reach the IPv4 address.
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<unsigned char, 12> kCompatible = {};
  if ((std::memcmp(b.data(), kMapped.data(), 12) == 0 || std::memcmp(b.data(), kCompatible.data(), 12) == 0) &&
      b[12] == 169 && b[13] == 254)
    return true;
  // The IPv6 address of the cloud instance metadata service (fd00:ec2::254).
  static constexpr std::array<unsigned char, 16> kMetadataV6 = {0xfd, 0, 0x0e, 0xc2, 0, 0, 0, 0,
                                                                0,    0, 0,    0,    0, 0, 0x02, 0x54};
  return std::memcmp(b.data(), kMetadataV6.data(), 16) == 0;
}

std::optional<allowEntry> normalizeEntry(std::string_view text) {
  std::string t = util::ToLower(util::Trim(text));
  if (t.empty()) return std::nullopt;
  if (t.find("://") != std::string::npos) {
    auto parts = http::ParseURL(t);
    if (!parts || parts->host.empty()) return std::nullopt;
    return allowEntry{util::ToLower(stripBrackets(parts->host)), parts->port};
  }
  // An IPv6 literal keeps its colons: in brackets with an optional port after
  // them, or bare without one.
  allowEntry e;
  if (t.starts_with('[')) {
    size_t close = t.find(']');
    if (close == std::string::npos) return std::nullopt;
    e.host = t.substr(1, close - 1);
    std::string_view rest = std::string_view(t).substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) e.port = std::string(rest.substr(1));
  } else if (std::ranges::count(t, ':') > 1) {
    e.host = t;
  } else {
    size_t colon = t.find(':');
    e = allowEntry{t.substr(0, colon), colon == std::string::npos ? "" : t.substr(colon + 1)};
  }
  if (e.host.empty()) return std::nullopt;
  return e;
}

std::vector<std::string> allowedFhirHosts(const FhirConfig& cfg) {
  std::vector<std::string> out = cfg.AllowedFhirHosts;
  if (std::string aps = t2med::ConfiguredApsHostPort(); !aps.empty()) out.push_back(std::move(aps));
  return out;
}

Outcome<> assertFhirBaseAllowed(std::string_view base, const std::vector<std::string>& allowed) {
  auto parts = http::ParseURL(util::Trim(base));
  // User info before the host ("https://allowed@other/") is refused outright:
  // it only ever serves to make a URL look as if it went elsewhere.
  if (!parts || parts->host.empty() || parts->userInfo) return std::unexpected(refused(kNotAURL));
  if (parts->scheme != "https") return std::unexpected(refused(kNotHttps));
  std::string host = util::ToLower(stripBrackets(parts->host));
  if (looksLinkLocalIPv4(host) || isLinkLocalAddress(host)) return std::unexpected(refused(kLinkLocal));

  std::vector<allowEntry> entries;
  for (const auto& text : allowed)
    if (auto e = normalizeEntry(text)) entries.push_back(std::move(*e));
  if (entries.empty()) return std::unexpected(refused(kNoAllowedHosts));
  for (const auto& e : entries)
    if (e.host == host && (e.port.empty() || e.port == parts->port)) return {};
  return std::unexpected(refused(kNotAllowed));
}

}  // namespace orvo::fhir
