#pragma once
// Character-set helpers of the GDT codec: the code-page conversions into UTF-8
// through iconv and the ISO 8859-15 encoder. UTF-8 checks and white space are
// in core/utf8.h.

#include <optional>
#include <string>
#include <string_view>

namespace orvo::gdt {

enum class Charset { CP437, CP850, ISO8859_1, ISO8859_15 };

// Converts single-byte text into UTF-8; nullopt when the converter is
// unavailable or rejects the input.
std::optional<std::string> DecodeToUTF8(std::string_view bytes, Charset charset);

// The ISO 8859-15 byte of a code point, or '?' when the set lacks it.
char Latin9Byte(char32_t c);

}  // namespace orvo::gdt
