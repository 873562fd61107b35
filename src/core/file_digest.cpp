/*
 * Streams a file through an OpenSSL digest context and turns the result into text with HexLower.
 */
#include "core/file_digest.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <span>

#include "core/util.h"

namespace orvo::util {

Result<std::string> Sha256File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrorCode::NotFound, "open " + path.string() + ": cannot read file");
  // The deleter frees the context on the error returns too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Fail(ErrorCode::Internal, "sha256 unavailable");
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually falls short and fails the stream, yet its gcount bytes still belong to
    // the digest.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also sets the fail bit, so bad() is what singles out a read error.
  if (in.bad()) return Fail(ErrorCode::Unavailable, "read " + path.string() + ": read error");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return HexLower(std::span<const unsigned char>(md, len));
}

}  // namespace orvo::util
