#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

Error errnoError(std::string_view what, const fs::path& p) {
  int e = errno;
  ErrorCode code = e == ENOENT                 ? ErrorCode::NotFound
                   : e == EACCES || e == EPERM ? ErrorCode::PermissionDenied
                                               : ErrorCode::Unavailable;
  return Error{code, std::string(what) + " " + p.string() + ": " + std::strerror(e)};
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void syncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", mode);
  return text;
}

}  // namespace

Result<> ReplaceFile(const fs::path& path, std::string_view bytes, fs::perms perms) {
  std::string tmp = path.string() + ".XXXXXX" + std::string(kTempSuffix);
  int fd = ::mkostemps(tmp.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("create temporary file for", path));
  auto fail = [&](std::string_view what, const fs::path& p) {
    Error err = errnoError(what, p);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // mkostemps creates the file 0600; the mode asked for is set exactly,
  // without the umask.
  if (::fchmod(fd, static_cast<mode_t>(perms) & 07777) != 0) return fail("chmod", tmp);
  if (!writeAll(fd, bytes)) return fail("write", tmp);
  if (::fsync(fd) != 0) return fail("fsync", tmp);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path);
  syncDir(path.parent_path());
  return {};
}

void AppendToFile(const fs::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

std::optional<std::string> ReadSmallFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Read through a stack buffer: a small file fits in one chunk, and a large
  // heap buffer per call costs the allocator more than the read. A short read
  // ends it (a regular file reads short only at its end).
  char chunk[4096];
  std::string out;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(chunk, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof chunk) break;
  }
  ::close(fd);
  return out;
}

// The file was created by this process, so it belongs to the account that
// runs it; what remains is to take every right from group and others.
void RestrictToOwner(const fs::path& path, std::string_view) {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

bool RunningAsRoot() { return ::geteuid() == 0; }

Result<> OwnedByRootAlone(const fs::path& p, bool folder) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    return Fail(ErrorCode::NotFound, p.string() + ": " + std::strerror(errno));
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return Fail(ErrorCode::PermissionDenied,
                p.string() + " is not a regular " + (folder ? "folder" : "file"));
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Fail(ErrorCode::PermissionDenied, p.string() + " is not root's alone (owner " +
                                                 std::to_string(st.st_uid) + ", mode " +
                                                 octal(st.st_mode & 07777) + ")");
  return {};
}

fs::path DefaultSettingsDir() { return "/etc/orvo-agent"; }

std::string ProgramFileName(std::string_view name) { return std::string(name); }

}  // namespace orvo::platform
