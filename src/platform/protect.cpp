/*
 * Turns sealed bytes into prefixed Base64 text and back. Protect seals, encodes and adds the
 * prefix; Unprotect undoes these steps in reverse.
 */
#include "platform/protect.h"

#include "platform/base64.h"
#include "platform/detail.h"

namespace orvo::platform {

bool IsProtected(std::string_view text) {
  return text.starts_with(kProtectedPrefix);
}

Result<std::string> Protect(std::string_view plain) {
  if (plain.empty()) return Fail(ErrorCode::InvalidArgument, "nothing to protect: empty text");
  auto sealed = detail::sealForUser(plain);
  if (!sealed) return Fail(sealed.error());
  return std::string(kProtectedPrefix) + Base64Encode(*sealed);
}

Result<std::string> Unprotect(std::string_view text) {
  // Unprefixed text counts as success, so the result alone does not tell whether anything was
  // unsealed.
  if (!IsProtected(text)) return std::string(text);
  auto sealed = Base64Decode(text.substr(kProtectedPrefix.size()));
  if (!sealed) return Fail(ErrorCode::InvalidArgument, "protected value is not valid Base64");
  return detail::unsealForUser(*sealed);
}

}  // namespace orvo::platform
