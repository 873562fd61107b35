// Downloading the package and checking that it is the one the manifest names.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>

#include "core/file_digest.h"
#include "core/util.h"
#include "net/client.h"
#include "platform/base64.h"
#include "update/update.h"

namespace orvo::update {

// Stores the package on disk and provides the hash and signature checks that tie it to the
// manifest. downloadFile holds the whole reply in memory and opens the target only after a 200
// status, so a refused download leaves an existing file untouched. The signature covers the short
// text from SignedStatement, not the package bytes, so it vouches for the file only together with
// a comparison of sha256File's result and the hash in that text.
Result<> downloadFile(const std::string& url, const fs::path& path) {
  http::HttpClient client({.timeout = std::chrono::minutes(10), .maxResponseBytes = kMaxPackageBytes});
  auto res = client.Do({.url = url});
  if (!res) return Fail(res.error());
  if (res->status != 200)
    return Fail(ErrorCode::Unavailable, fmt::format("Download failed: HTTP {}", res->status));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(res->body.data(), static_cast<std::streamsize>(res->body.size()));
  if (f) f.close();
  if (!f) return Fail(ErrorCode::Unavailable, "cannot write " + path.string());
  return {};
}

Result<std::string> sha256File(const fs::path& path) {
  return util::Sha256File(path);
}

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The length tells the two key forms apart: an Ed25519 key in DER carries a header and takes 44
// bytes.
constexpr size_t kRawKeyBytes = 32;

// The key as Base64 of the raw 32 bytes or of the DER SubjectPublicKeyInfo.
Pkey parsePublicKey(std::string_view text) {
  auto der = platform::Base64Decode(util::Trim(text));
  if (!der) return nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  if (der->size() == kRawKeyBytes)
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, der->size()));
  // d2i_PUBKEY moves the pointer it is given, so bytes no longer marks the start of the key after
  // this call.
  Pkey key(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(der->size())));
  // DER can hold other key types, such as RSA; they parse but are refused here.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

}  // namespace

// Signer and verifier must build the same bytes: three lines with no line break at the end. The
// version is trimmed but the hash goes in unchanged, so even its letter case matters.
std::string SignedStatement(std::string_view version, std::string_view sha256) {
  return fmt::format("orvo-agent\n{}\n{}", util::Trim(version), sha256);
}

Result<> VerifyPackageSignature(std::string_view statement, std::string_view signature,
                                std::string_view publicKey) {
  // The key is read first, so an unusable key is reported as a configuration error even when the
  // signature is missing too.
  Pkey key = parsePublicKey(publicKey);
  if (!key)
    return Fail(ErrorCode::InvalidArgument,
                fmt::format("{} is not a Base64 Ed25519 public key", kPublicKeyVariable));
  if (util::Trim(signature).empty())
    return Fail(ErrorCode::PermissionDenied, "Signature missing from update manifest");
  auto sig = platform::Base64Decode(util::Trim(signature));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named and the statement is passed in one call.
  // Only 1 means success; OpenSSL reports failures as 0 or a negative number. A signature that is
  // not Base64 ends in the same mismatch error.
  bool good =
      sig && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) == 1;
  if (!good) return Fail(ErrorCode::PermissionDenied, "Signature mismatch for update package");
  return {};
}

}  // namespace orvo::update
