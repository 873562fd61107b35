/*
 * Reads a file's kind, size, times and identity through one open handle, so that all the fields
 * describe the same file even if the path is replaced meanwhile. Two queries fill the result: the
 * handle information gives attributes, size, write time and index, the basic information adds the
 * change time. Either query failing fails the whole call, so a partly filled state is not
 * returned.
 */
#include "platform/file_state.h"

#include <windows.h>

#include "platform/windows/win.h"

namespace orvo::platform {

namespace {
// Joins the two 32-bit halves into one count of 100 ns units since 1601: high 1 and low 5 give
// 4294967301.
std::int64_t Ticks(const FILETIME& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime);
}
}  // namespace

Result<FileState> StatFile(const std::filesystem::path& path) {
  // Attributes only, shared with every writer; a folder needs backup semantics.
  detail::UniqueHandle h(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    // Saved at once, because building the message may make calls that overwrite the thread's last
    // error.
    DWORD e = ::GetLastError();
    bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    return Fail(missing ? ErrorCode::NotFound : ErrorCode::Unavailable,
                "open " + path.string() + ": " + detail::systemMessage(e));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info))
    return Fail(ErrorCode::Unavailable, detail::lastError("file information " + path.string()));
  // ChangeTime (content or metadata) exists only in the basic information.
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
    return Fail(ErrorCode::Unavailable, detail::lastError("basic information " + path.string()));
  // Links are followed by the open above, so the attributes are those of the target.
  const DWORD special = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  return FileState{
      .regular = (info.dwFileAttributes & special) == 0,
      .size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
      .modified = Ticks(info.ftLastWriteTime),
      .changed = basic.ChangeTime.QuadPart,
      .device = info.dwVolumeSerialNumber,
      .fileId = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace orvo::platform
