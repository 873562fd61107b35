#include "scrub/text.h"
#include "core/util.h"

#include <fmt/format.h>
#include <iconv.h>

#include <cerrno>
#include <iterator>

namespace orvo::scrub {

bool istZiffern(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int ZiffernWert(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

bool gueltigesDatum(int year, int month, int day) {
  if (year < 1900 || year > 2100 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kTage[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kTage[month - 1];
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

std::size_t DecodeUTF8(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) {
    cp = b(0);
    return 1;
  }
  if (b(0) > 0xF4) return 0;
  std::size_t n = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  cp = b(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IstLeerraum(char32_t cp) {
  return util::IsUnicodeSpace(cp);
}

namespace {

// Length of the white-space character that ends s, or 0.
std::size_t LeerraumLaengeAmEnde(std::string_view s) {
  // A UTF-8 character is at most 4 bytes; try the start bytes from the end.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    auto lead = static_cast<unsigned char>(s[s.size() - n]);
    if ((lead & 0xC0) == 0x80) continue;
    return LeerraumLaenge(s.substr(s.size() - n)) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string Latin9ToUTF8(std::string_view latin9) {
  std::string out;
  out.reserve(latin9.size());
  for (char c : latin9) AppendUTF8(out, Latin9CodePoint(static_cast<unsigned char>(c)));
  return out;
}

bool IstGueltigesUTF8(std::string_view bytes) {
  // Pure ASCII needs no decoder; it is the common case for a day list.
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == bytes.size()) return true;
  iconv_t cd = ::iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(bytes.data() + i);
  std::size_t left = bytes.size() - i;
  char buf[16384];
  bool ok = true;
  while (left > 0) {
    char* out = buf;
    std::size_t room = sizeof buf;
    // E2BIG only means the buffer is full; every other error is bad input.
    if (::iconv(cd, &in, &left, &out, &room) == static_cast<std::size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  ::iconv_close(cd);
  return ok;
}

std::size_t LeerraumLaenge(std::string_view s) {
  char32_t cp = 0;
  std::size_t n = DecodeUTF8(s, cp);
  return n > 0 && IstLeerraum(cp) ? n : 0;
}

std::string_view TrimLeerraum(std::string_view s) {
  while (std::size_t n = LeerraumLaenge(s)) s.remove_prefix(n);
  while (std::size_t n = LeerraumLaengeAmEnde(s)) s.remove_suffix(n);
  return s;
}

void AppendZaehlerZeilen(std::string& out, std::string_view prefix,
                         const std::map<std::string, std::int64_t>& counts,
                         const std::function<std::string_view(const std::string&)>& suffix) {
  if (counts.empty()) {
    out += "  (keine)\n";
    return;
  }
  for (const auto& [key, n] : counts)
    fmt::format_to(std::back_inserter(out), "  {}{}  {}x{}\n", prefix, key, n, suffix(key));
}

}  // namespace orvo::scrub
