// The transport of every sync call to the cloud: one HTTP client, through the
// agent's own proxy route, which adds the terminal credential.

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "core/config.h"
#include "core/file_digest.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/util.h"
#include "net/client.h"
#include "sync/delivery.h"

namespace orvo::sync {

namespace {

// Built on first use, which C++ makes thread-safe, and then shared; the 180-second timeout
// therefore covers small posts and large uploads alike.
const http::HttpClient& client() {
  static const http::HttpClient kClient(http::ClientOptions{.timeout = std::chrono::seconds(180)});
  return kClient;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx newSha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

// Ends the digest: the context takes no more data afterwards without a new init. SHA-256 gives 32
// bytes, so 64 hex digits.
std::string finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return util::HexLower(std::span<const unsigned char>(md, len));
}

// An error means that no response came back. Any HTTP status, 500 included, is a successful
// result, so callers must check the number.
Result<int> post(http::ClientRequest req, std::string_view idempotencyKey) {
  req.method = "POST";
  if (!idempotencyKey.empty()) req.headers.Set(http::kIdempotencyKeyHeader, idempotencyKey);
  auto res = client().Do(req);
  if (!res) return std::unexpected(res.error());
  return res->status;
}

}  // namespace

// The same kind and parts in the same order always give the same key, which lets a repeated item
// be recognized.
std::string contentHashKey(std::string_view kind, std::initializer_list<std::string_view> parts) {
  MdCtx ctx = newSha256();
  EVP_DigestUpdate(ctx.get(), kind.data(), kind.size());
  for (std::string_view p : parts) {
    // The zero byte marks where each part begins; without it the parts "ab", "c" and "a", "bc"
    // would hash alike.
    const char zero = 0;
    EVP_DigestUpdate(ctx.get(), &zero, 1);
    EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  }
  return std::string(kind) + ":" + finish(ctx.get());
}

Result<std::string> hashFileContent(const std::filesystem::path& path) {
  return util::Sha256File(path);
}

// The configured proxy wins; otherwise the agent's own port on the loopback address is used.
// Trailing slashes are cut first, so a base ending in "/proxy//" becomes "/proxy/api/v1". Paths
// appended by the callers must start with a slash.
std::string proxyBaseURL() {
  std::string base = settings::ProxyURL();
  if (base.empty()) base = "http://127.0.0.1:" + std::to_string(settings::Port()) + "/proxy";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1";
}

Result<int> proxyPostJSON(std::string_view path, const ordered_json& value,
                          std::string_view idempotencyKey) {
  http::ClientRequest req;
  req.url = proxyBaseURL() + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  req.body = DumpJSON(value);
  return post(std::move(req), idempotencyKey);
}

// Sends no idempotency key and, unlike the posts, hands back the body along with the status.
Result<ProxyReply> proxyGet(std::string_view path) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = proxyBaseURL() + std::string(path);
  auto res = client().Do(req);
  if (!res) return std::unexpected(res.error());
  return ProxyReply{res->status, std::move(res->body)};
}

Result<int> proxyUpload(const std::filesystem::path& file, std::string_view fileName,
                        std::string_view path, std::string_view idempotencyKey) {
  // The whole file is held in memory for the request; a read failure returns before anything is
  // sent.
  auto bytes = util::ReadFile(file);
  if (!bytes) return std::unexpected(bytes.error());
  http::ClientRequest req;
  req.url = proxyBaseURL() + std::string(path);
  // The cloud sees fileName, which need not match the name on disk.
  req.form.push_back(http::FormPart{.name = "file",
                                    .filename = std::string(fileName),
                                    .contentType = "application/octet-stream",
                                    .data = std::move(*bytes)});
  return post(std::move(req), idempotencyKey);
}

}  // namespace orvo::sync
