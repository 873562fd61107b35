#pragma once
// Standard Base64 with padding. Decoding is strict: a wrong length, a
// character outside the alphabet or misplaced padding is an error.

#include <optional>
#include <string>
#include <string_view>

namespace orvo::platform {

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orvo::platform
