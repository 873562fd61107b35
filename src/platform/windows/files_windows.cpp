/*
 * Provides whole-file replacement, appending, reading and access restriction on Windows. A
 * replacement is written to a temporary file in the target's folder, flushed, closed and only then
 * renamed over the target, so a failure before the rename leaves the old content in place.
 * Appending and restricting access report no failure to the caller. The root-related checks have
 * fixed answers here.
 */
#include "platform/files.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "platform/process.h"
#include "platform/windows/win.h"

namespace orvo::platform {

namespace fs = std::filesystem;

namespace {

// A temporary name of this process that no other write of it uses.
fs::path temporaryBeside(const fs::path& path) {
  // The process id separates processes and the counter separates threads: process 812 writing
  // a.json first uses a.json.812.0.tmp, then a.json.812.1.tmp.
  static std::atomic<unsigned long long> counter{0};
  return path.string() + "." + std::to_string(::GetCurrentProcessId()) + "." +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

}  // namespace

Result<> ReplaceFile(const fs::path& path, std::string_view bytes, fs::perms perms) {
  fs::path tmp = temporaryBeside(path);
  detail::UniqueHandle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(ErrorCode::Unavailable, detail::lastError("create temporary file for " + path.string()));
  // The error text is taken first, since closing and deleting can change the last error. The
  // handle is closed before the delete because it was opened without sharing.
  auto fail = [&](std::string_view what) {
    Error err{ErrorCode::Unavailable, detail::lastError(std::string(what) + " " + tmp.string())};
    h.reset();
    ::DeleteFileW(tmp.c_str());
    return Fail(std::move(err));
  };
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so larger content goes out in pieces of at most 1 GiB: 2.5
    // GiB takes at least three writes.
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h.get(), bytes.data(), chunk, &written, nullptr)) return fail("write");
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(h.get())) return fail("flush");
  h.reset();
  // Windows keeps only the read-only bit of a mode.
  std::error_code ec;
  fs::permissions(tmp, perms, ec);
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("rename");
  return {};
}

void AppendToFile(const fs::path& file, std::string_view bytes) {
  // With append access alone each write lands at the current end of the file, so several writers
  // do not overwrite each other.
  detail::UniqueHandle h(::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return;
  DWORD written = 0;
  (void)::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// An empty file gives an empty string; nullopt means that it could not be opened or read. Binary
// mode keeps line ends as they are.
std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

void RestrictToOwner(const fs::path& path, std::string_view account) {
  // An empty account leaves the access list untouched. Otherwise inherited entries are removed and
  // the account gets full control.
  if (account.empty()) return;
  (void)Run(std::chrono::seconds(10), "icacls",
            {path.string(), "/inheritance:r", "/grant:r", std::string(account) + ":F"});
}

bool RunningAsRoot() { return false; }

Result<> OwnedByRootAlone(const fs::path&, bool) { return {}; }

fs::path DefaultSettingsDir() { return {}; }

std::string ProgramFileName(std::string_view name) { return std::string(name) + ".exe"; }

}  // namespace orvo::platform
