/*
 * Turns the result of stat into a FileState, with both times as nanoseconds since the epoch so
 * that they compare as plain integers.
 */
#include "platform/file_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace orvo::platform {

namespace {
std::int64_t Nanos(const timespec& t) {
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

Result<FileState> StatFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved first, because building the message may change errno.
    int e = errno;
    return Fail(e == ENOENT ? ErrorCode::NotFound : ErrorCode::Unavailable,
                "stat " + path.string() + ": " + std::strerror(e));
  }
  return FileState{.regular = S_ISREG(st.st_mode),
                   .size = static_cast<std::uint64_t>(st.st_size),
                   .modified = Nanos(st.st_mtim),
                   .changed = Nanos(st.st_ctim),
                   .device = static_cast<std::uint64_t>(st.st_dev),
                   .fileId = static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace orvo::platform
