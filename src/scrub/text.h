#pragma once
// Character helpers shared by the KVDT and the day-list scrubber: digits and
// dates, ISO 8859-15 to UTF-8, UTF-8 validation and Unicode white space.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace orvo::scrub {

// True for a non-empty text of ASCII digits only.
bool istZiffern(std::string_view s);

// The value of a text of ASCII digits (the caller has checked them).
int ZiffernWert(std::string_view digits);

// Year 1900-2100, month 1-12 and a day that exists in that month (Gregorian).
bool gueltigesDatum(int year, int month, int day);

// ISO 8859-15 bytes as UTF-8 text. Every byte has a character, so this cannot fail.
std::string Latin9ToUTF8(std::string_view latin9);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IstGueltigesUTF8(std::string_view bytes);

// Unicode White_Space (as Go's unicode.IsSpace and most trims see it).
bool IstLeerraum(char32_t cp);

// Length in bytes of the white-space character (Unicode White_Space) that
// starts s, or 0 when s does not start with one. Invalid UTF-8 is no space.
std::size_t LeerraumLaenge(std::string_view s);

// s without leading and trailing Unicode white space.
std::string_view TrimLeerraum(std::string_view s);

// Decodes the well-formed UTF-8 character at the start of s into cp and gives
// its length in bytes; 0 when s is empty or does not start with one.
std::size_t DecodeUTF8(std::string_view s, char32_t& cp);

// Appends "  <prefix><key>  <count>x<suffix(key)>" per entry, keys in ascending
// byte order, each line ended by LF; "  (keine)" for an empty map.
void AppendZaehlerZeilen(std::string& out, std::string_view prefix,
                         const std::map<std::string, std::int64_t>& counts,
                         const std::function<std::string_view(const std::string&)>& suffix);

}  // namespace orvo::scrub
