#pragma once
// Character helpers shared by the KVDT and the day-list scrubber: digits and
// dates, ISO 8859-15 to UTF-8 and the counter lines of the reports. UTF-8
// checks and Unicode white space are in core/utf8.h.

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

// Appends "  <prefix><key>  <count>x<suffix(key)>" per entry, keys in ascending
// byte order, each line ended by LF; "  (keine)" for an empty map.
void AppendZaehlerZeilen(std::string& out, std::string_view prefix,
                         const std::map<std::string, std::int64_t>& counts,
                         const std::function<std::string_view(const std::string&)>& suffix);

}  // namespace orvo::scrub
