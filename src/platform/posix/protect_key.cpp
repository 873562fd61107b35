// Sealing on Linux: AES-256-GCM under a random key that only the user can
// read. The sealed form is a version byte, a 12-byte nonce, the cipher text
// and the 16-byte tag; the version byte is authenticated too.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/settings.h"
#include "platform/detail.h"
#include "platform/posix/child.h"

namespace orvo::platform::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr unsigned char kVersion = 1;
// Keeps the casts of the plain size to int in range: 2^30 is below the int limit of 2^31 - 1.
constexpr std::size_t kMaxPlainSize = 1 << 30;  // OpenSSL counts in int

using Key = std::array<unsigned char, kKeySize>;

// Picks the base folder for the key: an absolute XDG folder first, then .config below the user's
// home, then .config below the home in the password database. A relative XDG value is passed over,
// as it would make the key depend on the working directory. Empty means that none was found.
fs::path configHome() {
  if (std::string xdg = settings::XdgConfigHome(); !xdg.empty() && fs::path(xdg).is_absolute()) {
    return xdg;
  }
  if (std::string home = settings::UserHome(); !home.empty()) return fs::path(home) / ".config";
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
    return fs::path(pw->pw_dir) / ".config";
  }
  return {};
}

std::string sysError(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// Reads the key, refusing a file that anyone but the user could have read.
Result<Key> readKey(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    int err = errno;
    // NotFound is what lets loadKey create a key, so it is kept for a file that does not exist.
    return Fail(err == ENOENT ? ErrorCode::NotFound : ErrorCode::PermissionDenied,
                sysError("cannot open protection key", path, err));
  }
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file examined is the one read below.
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrorCode::Internal, sysError("stat", path, errno));
  // The mask 077 covers all group and other bits: mode 0640 leaves 040 and is refused, while 0600
  // leaves 0.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(ErrorCode::PermissionDenied,
                "protection key " + path.string() +
                    " must be a regular file owned by this user with mode 0600");
  }
  // One byte more than a key, to tell a longer file from a key.
  std::array<unsigned char, kKeySize + 1> buf{};
  ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  if (n != static_cast<ssize_t>(kKeySize)) {
    return Fail(ErrorCode::Internal, "protection key " + path.string() + " is damaged");
  }
  Key key{};
  std::copy_n(buf.begin(), kKeySize, key.begin());
  return key;
}

// Creates the key once. Two processes racing here agree on one key: the new
// file is linked into place, which fails when the other was quicker.
Result<Key> createKey(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return Fail(ErrorCode::PermissionDenied,
                sysError("cannot create", path.parent_path(), ec.value()));
  ::chmod(path.parent_path().c_str(), 0700);

  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Fail(ErrorCode::Internal, "no random bytes for the protection key");
  }
  std::string tmp = path.string() + ".XXXXXX";
  // The temporary file lies in the key's own folder, since a hard link cannot cross file systems.
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return Fail(ErrorCode::PermissionDenied, sysError("cannot create", tmp, errno));
  // The key is synced before it gets its final name, so that name never stands for a partly
  // written key.
  bool written =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int werr = errno;
  ::close(fd);
  // Unlike rename, link never replaces an existing key, which would make values sealed under it
  // unreadable.
  int linked = written ? ::link(tmp.c_str(), path.c_str()) : -1;
  // Kept before unlink can change errno; EEXIST below means another process won.
  int lerr = errno;
  ::unlink(tmp.c_str());
  if (!written) return Fail(ErrorCode::Internal, sysError("cannot write", tmp, werr));
  if (linked != 0 && lerr != EEXIST) {
    return Fail(ErrorCode::PermissionDenied, sysError("cannot create", path, lerr));
  }
  // Reading back returns the key that is really in place, the winner's after a lost race, and
  // applies the same checks to it.
  return readKey(path);
}

// Loads the user's key and, if create is set, makes one when the file is missing. A damaged key or
// one with wrong rights is reported and never replaced.
Result<Key> loadKey(bool create) {
  fs::path home = configHome();
  if (home.empty())
    return Fail(ErrorCode::NotFound, "no configuration folder for the protection key");
  fs::path path = home / "TarnwickSystems" / "Orvo-Protect" / "key";
  auto key = readKey(path);
  if (!key && key.error().code == ErrorCode::NotFound && create) return createKey(path);
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

// Lays out the whole sealed value in one buffer and encrypts straight into it. The first call for
// a user may create the key.
Result<std::string> sealForUser(std::string_view plain) {
  if (plain.size() > kMaxPlainSize)
    return Fail(ErrorCode::InvalidArgument, "text too long to protect");
  auto key = loadKey(true);
  if (!key) return Fail(key.error());
  // Sized once, because nonce and body point into it and growth would invalidate them. Two bytes
  // of text give 1 + 12 + 2 + 16 = 31.
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  out[0] = static_cast<char>(kVersion);
  unsigned char* nonce = bytes(out) + 1;
  unsigned char* body = nonce + kNonceSize;
  // GCM must not use a nonce twice under one key, so each call draws a new one; equal texts
  // therefore seal differently.
  if (RAND_bytes(nonce, kNonceSize) != 1)
    return Fail(ErrorCode::Internal, "no random bytes for the nonce");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order is fixed: key and nonce, then the version byte as authenticated data (no output
  // buffer), then the text, and the tag only after the final step.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(out), 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
  if (!ok) return Fail(ErrorCode::Internal, "sealing failed");
  return out;
}

// Reverses sealForUser and returns text only after the tag has been verified.
Result<std::string> unsealForUser(std::string_view sealed) {
  // The shortest valid form is 29 bytes, an empty text. Checking the size first keeps sealed[0] in
  // range and the subtraction for the body from wrapping.
  if (sealed.size() < 1 + kNonceSize + kTagSize ||
      static_cast<unsigned char>(sealed[0]) != kVersion) {
    return Fail(ErrorCode::InvalidArgument, "protected value has an unknown form");
  }
  // No key is created here, since a new one could not open an existing value.
  auto key = loadKey(false);
  if (!key) return Fail(key.error());
  const unsigned char* nonce = bytes(sealed) + 1;
  // The cipher text lies between nonce and tag: 31 sealed bytes leave 2, starting at offset 13.
  std::string_view body = sealed.substr(1 + kNonceSize, sealed.size() - 1 - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(body.size(), '\0');

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The version byte is fed in first, as when sealing. The expected tag must be set before the
  // final step, which compares it; until that succeeds, the bytes in out are unverified.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(sealed), 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(body), static_cast<int>(body.size())) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &len) == 1;
  // A different key and changed bytes both show up as a tag mismatch, so the message names both.
  if (!ok) {
    return Fail(ErrorCode::PermissionDenied,
                "protected value was sealed for another user or has been altered");
  }
  return out;
}

}  // namespace orvo::platform::detail
