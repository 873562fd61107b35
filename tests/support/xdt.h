#pragma once
// Test input in the xDT line layout shared by GDT and KVDT files.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orvo::testing {

// Three length digits (content + 9), the four-digit field id, the content,
// CR LF; the bytes are taken as they are.
inline std::string XdtLine(std::string_view fieldId, std::string_view content) {
  return fmt::format("{:03}{}{}\r\n", content.size() + 9, fieldId, content);
}

}  // namespace orvo::testing
