#pragma once
// Builders of GDT lines for the tests.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orvo::gdt::fixture {

// A line whose content has `chars` characters once decoded.
inline std::string LineN(std::string_view id, std::string_view content, std::size_t chars,
                         std::string_view end = "\r\n") {
  return fmt::format("{:03}{}{}{}", chars + 9, id, content, end);
}

// A line of single-byte content (ASCII, code page or ISO 8859 bytes).
inline std::string Line(std::string_view id, std::string_view content) {
  return LineN(id, content, content.size());
}

// A line of UTF-8 content.
inline std::string LineU(std::string_view id, std::string_view utf8) {
  std::size_t chars = 0;
  for (char c : utf8) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return LineN(id, utf8, chars);
}

}  // namespace orvo::gdt::fixture
