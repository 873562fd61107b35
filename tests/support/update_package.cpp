/*
 * Writes ZIP files entry by entry through libzip and signs text by running the openssl program.
 * SigningKey leaves its key pair as files in its folder; Sign reads the private key there and
 * exchanges message and signature through two files that each call overwrites, so calls on one
 * folder must not overlap.
 */
#include "update_package.h"

#include <zip.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base64.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace orvo::testing {

namespace fs = std::filesystem;

void WriteZip(const fs::path& zip, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr) << "zip_open " << code;
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.name.ends_with('/')) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip does not copy the buffer and reads it only in zip_close, so the entries must stay
      // alive until then.
      zip_source_t* src = e.file.empty() ? zip_source_buffer(z, e.content.data(), e.content.size(), 0)
                                         : zip_source_file(z, e.file.c_str(), 0, -1);
      ASSERT_NE(src, nullptr) << zip_strerror(z);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A successful zip_file_add takes over the source; only after a failure does it still belong
      // to the caller.
      if (index < 0) zip_source_free(src);
      if (index >= 0 && !e.file.empty()) zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(z);
    unsigned type = e.type != 0 ? e.type : e.name.ends_with('/') ? 040000u : 0100000u;
    // The Unix mode sits in the upper 16 bits: a regular file with 0644 becomes 0100644, stored as
    // 0x81A40000.
    zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, (e.mode | type) << 16);
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

namespace {

void openssl(const std::vector<std::string>& args) {
  auto r = platform::Run(std::chrono::seconds(30), "openssl", args);
  ASSERT_TRUE(r.success) << (r.error ? r.error->message : "") << " " << r.stderr_text;
}

}  // namespace

SigningKey::SigningKey(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir);
  openssl({"genpkey", "-algorithm", "ed25519", "-out", (dir / "key.pem").string()});
  openssl({"pkey", "-in", (dir / "key.pem").string(), "-pubout", "-outform", "DER", "-out",
           (dir / "pub.der").string()});
  publicKey_ = platform::Base64Encode(Slurp(dir / "pub.der"));
}

std::string SigningKey::Sign(std::string_view text) const {
  fs::path in = dir_ / "message.txt", out = dir_ / "message.sig";
  {
    // The inner block closes the stream, so the whole message is on disk before openssl reads it.
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f << text;
  }
  openssl({"pkeyutl", "-sign", "-inkey", (dir_ / "key.pem").string(), "-rawin", "-in", in.string(), "-out",
           out.string()});
  return platform::Base64Encode(Slurp(out));
}

std::string SigningKey::SignRelease(std::string_view version, std::string_view sha256) const {
  // No newline follows the hash; one more byte would make a different signature.
  return Sign("orvo-agent\n" + std::string(version) + "\n" + std::string(sha256));
}

}  // namespace orvo::testing
