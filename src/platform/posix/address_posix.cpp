/*
 * Parses IP addresses with inet_pton, which fills the array in network byte order and returns 1
 * only on success; the std::string copy supplies the terminating NUL it needs.
 */
#include <arpa/inet.h>

#include <string>

#include "platform/address.h"

namespace orvo::platform {

std::optional<std::array<unsigned char, 4>> ParseIPv4(std::string_view text) {
  std::array<unsigned char, 4> b{};
  if (inet_pton(AF_INET, std::string(text).c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

std::optional<std::array<unsigned char, 16>> ParseIPv6(std::string_view text) {
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

}  // namespace orvo::platform
