/*
 * Checks digit texts and dates, converts ISO 8859-15 and prints counter maps, all without state.
 * For a date the order is istZiffern, ZiffernWert, gueltigesDatum, as each step relies on the one
 * before.
 */
#include "scrub/text.h"

#include <fmt/format.h>

#include <iterator>

namespace orvo::scrub {

bool istZiffern(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Leading zeros do no harm: "03" gives 3. Ten or more digits can overflow int, so callers have to
// limit the length.
int ZiffernWert(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

bool gueltigesDatum(int year, int month, int day) {
  if (year < 1900 || year > 2100 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kTage[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kTage[month - 1];
  // 2000 is a leap year through the 400 rule, 1900 and 2100 are not.
  bool schaltjahr = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && schaltjahr) max = 29;
  return day <= max;
}

namespace {

// The eight places where ISO 8859-15 differs from ISO 8859-1.
char32_t Latin9CodePoint(unsigned char b) {
  switch (b) {
    case 0xA4:
      return 0x20AC;
    case 0xA6:
      return 0x0160;
    case 0xA8:
      return 0x0161;
    case 0xB4:
      return 0x017D;
    case 0xB8:
      return 0x017E;
    case 0xBC:
      return 0x0152;
    case 0xBD:
      return 0x0153;
    case 0xBE:
      return 0x0178;
    default:
      return b;
  }
}

// Three bytes are enough, as the highest code point from the table is 0x20AC. 0xE4 becomes C3 A4,
// and 0x20AC becomes E2 82 AC.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Latin9ToUTF8(std::string_view latin9) {
  std::string out;
  out.reserve(latin9.size());
  for (char c : latin9) AppendUTF8(out, Latin9CodePoint(static_cast<unsigned char>(c)));
  return out;
}

void AppendZaehlerZeilen(std::string& out, std::string_view prefix,
                         const std::map<std::string, std::int64_t>& counts,
                         const std::function<std::string_view(const std::string&)>& suffix) {
  // Gives an empty section a visible line of its own.
  if (counts.empty()) {
    out += "  (keine)\n";
    return;
  }
  for (const auto& [key, n] : counts)
    fmt::format_to(std::back_inserter(out), "  {}{}  {}x{}\n", prefix, key, n, suffix(key));
}

}  // namespace orvo::scrub
