#pragma once
// Update packages for tests: real ZIP files written with libzip, and an
// Ed25519 signing key driven through the openssl command line, the way a
// release is signed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

struct ZipEntry {
  std::string name;     // as stored, separators and all; a trailing "/" makes a folder
  std::string content;  // the bytes, unless file is set
  std::filesystem::path file;  // content taken from this file (stored uncompressed)
  unsigned mode = 0644;        // Unix permission bits recorded in the entry
  // Unix file type bits recorded in the entry (0120000 for a link, ...);
  // 0: a folder for a name ending in "/", else a regular file.
  unsigned type = 0;
};

// Writes a ZIP with the entries in order; fails the test on error.
void WriteZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries);

class SigningKey {
 public:
  // A new key pair in dir (openssl genpkey -algorithm ed25519).
  explicit SigningKey(const std::filesystem::path& dir);
  // Base64 of the DER public key (openssl pkey -pubout -outform DER).
  const std::string& publicKey() const { return publicKey_; }
  // Base64 of the signature of text (openssl pkeyutl -sign -rawin).
  std::string Sign(std::string_view text) const;
  // The signature of a release as the README tells to make it: over
  // "orvo-agent", the version and the package's SHA-256, one a line.
  std::string SignRelease(std::string_view version, std::string_view sha256) const;

 private:
  std::filesystem::path dir_;
  std::string publicKey_;
};

}  // namespace orvo::testing
