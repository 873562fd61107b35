// The manifest of the update server and where its package is fetched from.

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/json.h"
#include "core/util.h"
#include "net/client.h"
#include "net/url.h"
#include "update/update.h"

namespace orvo::update {

namespace {

// Reads the server's latest.json, compares version texts and works out the address the package is
// fetched from. FetchRemoteManifest passes the reply to DecodeManifest, which leaves absent fields
// empty, so a decoded manifest is not necessarily a complete one. IsUpdateAvailable asks only
// whether two versions differ, while CompareVersions puts them in order. The manifest address and
// the package address both drop the server URL's trailing slashes first, so a URL with or without
// them gives the same result.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Manifest> DecodeManifest(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(ErrorCode::InvalidArgument, "update manifest is not valid JSON");
  if (!doc.is_object()) return Fail(ErrorCode::InvalidArgument, "update manifest is not a JSON object");
  Manifest m;
  struct Field {
    const char* key;
    std::string* into;
  };
  // A null counts as absent and leaves the field empty; any other value that is not a string fails
  // the whole manifest.
  for (const Field& f : {Field{"version", &m.Version}, Field{"url", &m.URL}, Field{"sha256", &m.Sha256},
                         Field{"signature", &m.Signature}}) {
    auto it = doc.find(f.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string())
      return Fail(ErrorCode::InvalidArgument, fmt::format("update manifest: \"{}\" is not a text", f.key));
    *f.into = it->get<std::string>();
  }
  return m;
}

Result<Manifest> FetchRemoteManifest(const std::string& url) {
  http::HttpClient client({.timeout = std::chrono::seconds(30), .maxResponseBytes = kMaxManifestBytes});
  auto res = client.Do({.url = std::string(trimTrailingSlashes(url)) + "/latest.json"});
  if (!res) return Fail(res.error());
  if (res->status != 200)
    return Fail(ErrorCode::Unavailable, fmt::format("Failed to fetch manifest: HTTP {}", res->status));
  return DecodeManifest(res->body);
}

// A lower remote version counts as available too, since only the trimmed texts are compared.
bool IsUpdateAvailable(std::string_view local, std::string_view remote) {
  return util::Trim(local) != util::Trim(remote);
}

namespace {

// The leading number of a version part and what follows it.
std::pair<std::optional<unsigned long long>, std::string_view> splitPart(std::string_view part) {
  size_t digits = 0;
  while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
  // Eighteen digits always fit into 64 bits, so the sum below cannot overflow. A longer run of
  // digits is treated as a word.
  if (digits == 0 || digits > 18) return {std::nullopt, part};
  unsigned long long n = 0;
  for (size_t i = 0; i < digits; ++i) n = n * 10 + static_cast<unsigned long long>(part[i] - '0');
  return {n, part.substr(digits)};
}

int comparePart(std::string_view a, std::string_view b) {
  auto [na, restA] = splitPart(a);
  auto [nb, restB] = splitPart(b);
  // Numbers decide before text: "10" ranks above "9", although it sorts lower as text.
  if (na && nb && *na != *nb) return *na < *nb ? -1 : 1;
  if (na.has_value() != nb.has_value()) return na ? 1 : -1;  // a number ranks above a word
  // A pre-release ("2.0.0-rc1") comes before its release.
  if (restA.empty() != restB.empty() && (restA.starts_with('-') || restB.starts_with('-')))
    return restA.empty() ? 1 : -1;
  int c = restA.compare(restB);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

// Returns -1, 0 or 1, decided by the first part that differs. A version that runs out of parts is
// filled up with "0", so "2" equals "2.0". For "2.0.0-rc1" against "2.0.0" the first two parts are
// equal, then "0-rc1" against "0" has equal numbers and a rest starting with "-", which gives -1.
int CompareVersions(std::string_view a, std::string_view b) {
  a = util::Trim(a);
  b = util::Trim(b);
  while (!a.empty() || !b.empty()) {
    size_t dotA = a.find('.'), dotB = b.find('.');
    std::string_view partA = a.empty() ? "0" : a.substr(0, dotA);
    std::string_view partB = b.empty() ? "0" : b.substr(0, dotB);
    if (int c = comparePart(partA, partB); c != 0) return c;
    a = dotA == std::string_view::npos ? std::string_view() : a.substr(dotA + 1);
    b = dotB == std::string_view::npos ? std::string_view() : b.substr(dotB + 1);
  }
  return 0;
}

std::string resolvePackageURL(std::string_view serverURL, std::string_view packageURL) {
  std::string base(trimTrailingSlashes(util::Trim(serverURL)));
  std::string pkg(util::Trim(packageURL));
  // Without a server URL the package address is used as it stands, and an empty one stays empty.
  if (pkg.empty() || base.empty()) return pkg;
  if (!pkg.starts_with("http://") && !pkg.starts_with("https://")) {
    // Leading slashes are dropped, so "/pkg/a.zip" and "pkg/a.zip" both end up below the server
    // URL's own path, not at the root of its host.
    size_t start = pkg.find_first_not_of('/');
    return base + "/" + (start == std::string::npos ? "" : pkg.substr(start));
  }
  // The added slash makes the match end at a whole path segment: a base ending in "/orvo" does not
  // match an address that goes on with "/orvo2/a.zip".
  if (pkg.starts_with(base + "/")) return pkg;
  // A package elsewhere is fetched from the update server by its file name.
  auto parsed = http::ParseURL(pkg);
  if (!parsed || parsed->path.empty()) return pkg;
  std::string_view path = trimTrailingSlashes(parsed->path);
  if (path.empty()) return pkg;
  // The path "/x/a.zip" gives "a.zip". Without a slash, rfind returns npos, and adding 1 wraps to
  // 0, which takes the whole path.
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty() || last == ".") return pkg;
  return base + "/" + std::string(last);
}

}  // namespace orvo::update
