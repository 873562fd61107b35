#pragma once
// Windows (winscard.dll): the wide-character PC/SC calls with names in UTF-16,
// and the control code of an escape command built with the Windows
// SCARD_CTL_CODE (a CTL_CODE of the smart-card device type).

#include <windows.h>
#include <winscard.h>
#include <winsmcrd.h>

#include <algorithm>
#include <string>

#include "core/error.h"

namespace orvo::nfc::pcsc {

inline constexpr DWORD kEscapeControlCode = SCARD_CTL_CODE(3500);

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The reader names of the context as one UTF-8 multi-string in raw; raw is
// left empty when the service lists none.
inline LONG listReaders(SCARDCONTEXT ctx, std::string& raw) {
  DWORD length = 0;
  LONG rc = SCardListReadersW(ctx, nullptr, nullptr, &length);
  if (rc != SCARD_S_SUCCESS || length == 0) return rc;
  std::wstring buffer(length, L'\0');
  rc = SCardListReadersW(ctx, nullptr, buffer.data(), &length);
  if (rc != SCARD_S_SUCCESS) return rc;
  buffer.resize(std::min<size_t>(length, buffer.size()));
  raw = narrow(buffer);
  return rc;
}

inline Result<std::string> readerArgument(const std::string& name) {
  if (name.find('\0') != std::string::npos)
    return Fail(ErrorCode::InvalidArgument, "invalid argument");
  return name;
}

inline LONG connectReader(SCARDCONTEXT ctx, const std::string& name, DWORD share, DWORD protocols,
                          SCARDHANDLE* card, DWORD* active) {
  std::wstring wide = widen(name);
  return SCardConnectW(ctx, wide.c_str(), share, protocols, card, active);
}

}  // namespace orvo::nfc::pcsc
