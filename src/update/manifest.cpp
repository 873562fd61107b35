// The manifest of the update server and where its package is fetched from.

#include <fmt/format.h>

#include "core/json.h"
#include "core/util.h"
#include "net/client.h"
#include "net/url.h"
#include "update/update.h"

namespace orvo::update {

namespace {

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

bool IsUpdateAvailable(std::string_view local, std::string_view remote) {
  return util::Trim(local) != util::Trim(remote);
}

std::string resolvePackageURL(std::string_view serverURL, std::string_view packageURL) {
  std::string base(trimTrailingSlashes(util::Trim(serverURL)));
  std::string pkg(util::Trim(packageURL));
  if (pkg.empty() || base.empty()) return pkg;
  if (!pkg.starts_with("http://") && !pkg.starts_with("https://")) {
    size_t start = pkg.find_first_not_of('/');
    return base + "/" + (start == std::string::npos ? "" : pkg.substr(start));
  }
  if (pkg.starts_with(base + "/")) return pkg;
  // A package elsewhere is fetched from the update server by its file name.
  auto parsed = http::ParseURL(pkg);
  if (!parsed || parsed->path.empty()) return pkg;
  std::string_view path = trimTrailingSlashes(parsed->path);
  if (path.empty()) return pkg;
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty() || last == ".") return pkg;
  return base + "/" + std::string(last);
}

}  // namespace orvo::update
