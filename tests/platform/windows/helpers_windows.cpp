#include <windows.h>
// windows.h first: the API headers below build on it.
#include <shellapi.h>

#include "helpers.h"
#include "platform/windows/win.h"

namespace orvo::platform::testing {

std::string SelfPath() {
  std::wstring path(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return detail::narrow(path);
}

// The arguments as the child sees them on its command line, in UTF-8.
std::vector<std::string> OwnArguments(int, char**) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(detail::narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

struct ProtectIsolation::State {};
ProtectIsolation::ProtectIsolation() = default;
ProtectIsolation::~ProtectIsolation() = default;

}  // namespace orvo::platform::testing
