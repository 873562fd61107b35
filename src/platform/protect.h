#pragma once
// Secrets at rest. A protected value is "DPAPI:" followed by standard Base64
// (with padding) of the sealed bytes. Sealing is bound to the user account the
// agent runs under: Windows uses DPAPI in user scope; Linux uses AES-256-GCM
// with a random key in a per-user key file (mode 0600). Either way another
// account cannot read a value back.

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvo::platform {

inline constexpr std::string_view kProtectedPrefix = "DPAPI:";

// Seals a non-empty text. An empty text or a failure of the sealing gives an
// error and no text.
Result<std::string> Protect(std::string_view plain);

// A text without the "DPAPI:" prefix is returned unchanged. Otherwise the rest
// is Base64-decoded and unsealed; bad Base64, a tampered value or one sealed by
// another account gives an error.
Result<std::string> Unprotect(std::string_view text);

// Whether the text begins with "DPAPI:".
bool IsProtected(std::string_view text);

}  // namespace orvo::platform
