// Sealing on Windows: DPAPI in user scope, never with a user interface.

#include <windows.h>
// windows.h first: the API headers below build on it.
#include <dpapi.h>

#include "platform/detail.h"
#include "platform/windows/win.h"

namespace orvo::platform::detail {

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Copies the buffer Windows allocated, wipes and frees it.
std::string takeBlob(DATA_BLOB& blob) {
  std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  ::SecureZeroMemory(blob.pbData, blob.cbData);
  ::LocalFree(blob.pbData);
  return out;
}

}  // namespace

Result<std::string> sealForUser(std::string_view plain) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return Fail(ErrorCode::Internal, lastError("CryptProtectData"));
  }
  return takeBlob(out);
}

Result<std::string> unsealForUser(std::string_view sealed) {
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    return Fail(ErrorCode::PermissionDenied, lastError("CryptUnprotectData"));
  }
  return takeBlob(out);
}

}  // namespace orvo::platform::detail
