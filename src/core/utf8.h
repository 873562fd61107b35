#pragma once
// UTF-8 text and Unicode white space: the one set of helpers that the GDT
// codec, the scrubbers and every other reader of outside text share. The
// character-set converters (code pages, ISO 8859) stay with their modules.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::utf8 {

// True when bytes is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut off at the end.
bool IsValid(std::string_view bytes);

// Decodes the well-formed character at the start of s into cp and gives its
// length in bytes; 0 (cp untouched) when s is empty or does not start with one.
std::size_t Decode(std::string_view s, char32_t& cp);

// The code points of s; every byte that does not start a well-formed
// character becomes one U+FFFD.
std::u32string CodePoints(std::string_view s);

// The number of characters of s, counted as the bytes that are not
// continuation bytes (10xxxxxx). On well-formed text that is the number of
// code points; a stray continuation byte counts as none.
std::size_t CountChars(std::string_view s);

// Unicode White_Space: the ASCII blanks and controls \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t c);

// Length in bytes of the white-space character that starts s, or 0 when s
// does not start with one. A byte that starts no well-formed character is no
// white space.
std::size_t SpaceLength(std::string_view s);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The first max bytes of s at most, backed off to the start of a character
// cut in two (at most 3 bytes back; a longer run of continuation bytes is not
// UTF-8 anyway and is cut where it stands).
std::string_view CutAt(std::string_view s, std::size_t max);

}  // namespace orvo::utf8
