#include "platform/network_drive.h"

#include <windows.h>
// windows.h first: the API headers below build on it.
#include <winnetwk.h>

#include <cctype>

#include "platform/windows/win.h"

namespace orvo::platform {

std::string NetworkDriveUNC(std::string_view drive) {
  // "Z", "Z:", "Z:\" and "Z:/" all name the drive Z:.
  bool letter = !drive.empty() && std::isalpha(static_cast<unsigned char>(drive[0])) != 0;
  bool rest_ok =
      drive.size() == 1 ||
      (drive[1] == ':' &&
       (drive.size() == 2 || (drive.size() == 3 && (drive[2] == '\\' || drive[2] == '/'))));
  if (!letter || !rest_ok) return {};
  wchar_t local[3] = {static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(drive[0]))),
                      L':', L'\0'};
  std::wstring remote(MAX_PATH, L'\0');
  DWORD size = static_cast<DWORD>(remote.size());
  DWORD rc = ::WNetGetConnectionW(local, remote.data(), &size);
  if (rc == ERROR_MORE_DATA) {
    remote.assign(size, L'\0');
    rc = ::WNetGetConnectionW(local, remote.data(), &size);
  }
  if (rc != NO_ERROR) return {};
  remote.resize(::wcsnlen(remote.c_str(), remote.size()));
  return detail::narrow(remote);
}

}  // namespace orvo::platform
