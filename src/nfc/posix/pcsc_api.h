#pragma once
// pcsc-lite: the PC/SC calls take UTF-8 names, and the control code of an
// escape command is built with pcsc-lite's own SCARD_CTL_CODE.

#include <reader.h>
#include <winscard.h>

#include <algorithm>
#include <string>

#include "core/error.h"

namespace orvo::nfc::pcsc {

inline constexpr DWORD kEscapeControlCode = SCARD_CTL_CODE(3500);

// The reader names of the context as one multi-string in raw; raw is left
// empty when the service lists none.
inline LONG listReaders(SCARDCONTEXT ctx, std::string& raw) {
  DWORD length = 0;
  LONG rc = SCardListReaders(ctx, nullptr, nullptr, &length);
  if (rc != SCARD_S_SUCCESS || length == 0) return rc;
  raw.assign(length, '\0');
  rc = SCardListReaders(ctx, nullptr, raw.data(), &length);
  if (rc != SCARD_S_SUCCESS) return rc;
  raw.resize(std::min<size_t>(length, raw.size()));
  return rc;
}

// A reader name as the connect call takes it; a NUL inside cannot be passed on.
inline Result<std::string> readerArgument(const std::string& name) {
  if (name.find('\0') != std::string::npos)
    return Fail(ErrorCode::InvalidArgument, "invalid argument");
  return name;
}

inline LONG connectReader(SCARDCONTEXT ctx, const std::string& name, DWORD share, DWORD protocols,
                          SCARDHANDLE* card, DWORD* active) {
  return SCardConnect(ctx, name.c_str(), share, protocols, card, active);
}

}  // namespace orvo::nfc::pcsc
