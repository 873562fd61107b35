#pragma once
// IP addresses written as text, read with the system's own parser.

#include <array>
#include <optional>
#include <string_view>

namespace orvo::platform {

// The 4 bytes of a dotted-quad IPv4 address, or nullopt.
std::optional<std::array<unsigned char, 4>> ParseIPv4(std::string_view text);
// The 16 bytes of an IPv6 address (IPv4 tails included), or nullopt.
std::optional<std::array<unsigned char, 16>> ParseIPv6(std::string_view text);

}  // namespace orvo::platform
