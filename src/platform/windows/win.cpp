/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into readable UTF-8.
 * lastError takes the calling thread's code, systemMessage looks up its text, and narrow converts
 * the result.
 */
#include "platform/windows/win.h"

namespace orvo::platform::detail {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // This call only measures; with an explicit length no terminator is counted, so n covers exactly
  // the text.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string systemMessage(DWORD code) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buf[512];
  DWORD n = ::FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             buf, 512, nullptr);
  // Language 0 lets Windows choose one when the US English lookup gives nothing.
  if (n == 0) n = ::FormatMessageW(kFlags, nullptr, code, 0, buf, 512, nullptr);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ')) --n;
  if (n == 0) return "Windows error " + std::to_string(code);
  return narrow(std::wstring_view(buf, n));
}

std::string lastError(std::string_view what) {
  // Read before any string is built, as an allocation could overwrite the code.
  DWORD code = ::GetLastError();
  return std::string(what) + ": " + systemMessage(code);
}

}  // namespace orvo::platform::detail
