#pragma once
// Character-set helpers of the GDT codec: UTF-8 checks and conversions through
// iconv, the ISO 8859-15 encoder and the white-space rules of the readers.

#include <optional>
#include <string>
#include <string_view>

namespace orvo::gdt {

enum class Charset { CP437, CP850, ISO8859_1, ISO8859_15 };

// True when bytes is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut-off sequence at the end).
bool IsValidUTF8(std::string_view bytes);

// Converts single-byte text into UTF-8; nullopt when the converter is
// unavailable or rejects the input.
std::optional<std::string> DecodeToUTF8(std::string_view bytes, Charset charset);

// The code points of UTF-8 text; every byte that does not start a valid
// sequence becomes one U+FFFD.
std::u32string CodePoints(std::string_view utf8);

// The ISO 8859-15 byte of a code point, or '?' when the set lacks it.
char Latin9Byte(char32_t c);

// Unicode white space: ASCII blanks and controls \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t c);
// Strips that white space from both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view utf8);

// The number of characters of UTF-8 text (every byte that is not a
// continuation byte starts one).
std::size_t CountChars(std::string_view utf8);

}  // namespace orvo::gdt
