#include "platform/network_drive.h"

#include <windows.h>
// windows.h first: the API headers below build on it.
#include <winnetwk.h>

#include <cctype>
#include <cwctype>
#include <vector>

#include "platform/windows/win.h"

namespace orvo::platform {

namespace {

// The drive's own connection. A mapping that is remembered but not connected
// right now answers ERROR_CONNECTION_UNAVAIL and still names its share.
std::string mappedConnection(const wchar_t* local) {
  std::wstring remote(MAX_PATH, L'\0');
  DWORD size = static_cast<DWORD>(remote.size());
  DWORD rc = ::WNetGetConnectionW(local, remote.data(), &size);
  if (rc == ERROR_MORE_DATA) {
    remote.assign(size, L'\0');
    rc = ::WNetGetConnectionW(local, remote.data(), &size);
  }
  if (rc != NO_ERROR && rc != ERROR_CONNECTION_UNAVAIL) return {};
  remote.resize(::wcsnlen(remote.c_str(), remote.size()));
  return detail::narrow(remote);
}

// The network drives the shell lists: connected ones first, then the
// remembered ones; drive letters compared in upper case.
std::string listedNetworkDrive(wchar_t letter) {
  for (DWORD scope : {static_cast<DWORD>(RESOURCE_CONNECTED), static_cast<DWORD>(RESOURCE_REMEMBERED)}) {
    HANDLE e = nullptr;
    if (::WNetOpenEnumW(scope, RESOURCETYPE_DISK, 0, nullptr, &e) != NO_ERROR) continue;
    std::vector<unsigned char> buffer(16 * 1024);
    std::string found;
    for (;;) {
      DWORD count = static_cast<DWORD>(-1);
      DWORD size = static_cast<DWORD>(buffer.size());
      DWORD rc = ::WNetEnumResourceW(e, &count, buffer.data(), &size);
      if (rc == ERROR_MORE_DATA && size > buffer.size()) {
        buffer.resize(size);
        continue;
      }
      if (rc != NO_ERROR) break;
      const auto* items = reinterpret_cast<const NETRESOURCEW*>(buffer.data());
      for (DWORD i = 0; i < count && found.empty(); ++i) {
        const wchar_t* local = items[i].lpLocalName;
        if (local != nullptr && local[0] != L'\0' && static_cast<wchar_t>(std::towupper(local[0])) == letter &&
            local[1] == L':' && items[i].lpRemoteName != nullptr) {
          found = detail::narrow(items[i].lpRemoteName);
        }
      }
      if (!found.empty()) break;
    }
    ::WNetCloseEnum(e);
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace

std::string NetworkDriveUNC(std::string_view drive) {
  // "Z", "Z:", "Z:\" and "Z:/" all name the drive Z:.
  bool letter = !drive.empty() && std::isalpha(static_cast<unsigned char>(drive[0])) != 0;
  bool rest_ok =
      drive.size() == 1 ||
      (drive[1] == ':' &&
       (drive.size() == 2 || (drive.size() == 3 && (drive[2] == '\\' || drive[2] == '/'))));
  if (!letter || !rest_ok) return {};
  wchar_t upper = static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(drive[0])));
  wchar_t local[3] = {upper, L':', L'\0'};
  // Three sources in this order: the drive's SMB connection, the shell's list
  // of network drives, then the drive type alone ("NETWORK": a network drive
  // whose share is not known).
  if (std::string unc = mappedConnection(local); !unc.empty()) return unc;
  if (std::string unc = listedNetworkDrive(upper); !unc.empty()) return unc;
  wchar_t root[4] = {upper, L':', L'\\', L'\0'};
  if (::GetDriveTypeW(root) == DRIVE_REMOTE) return "NETWORK";
  return {};
}

ShareAccess SystemShareAccess() { return ShareAccess::UncPaths; }

}  // namespace orvo::platform
