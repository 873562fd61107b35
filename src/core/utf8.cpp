#include "core/utf8.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace orvo::utf8 {

namespace {

bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Length of the white-space character that ends s, or 0.
std::size_t TrailingSpaceLength(std::string_view s) {
  // A character is at most 4 bytes: find its first byte from the end.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    if (IsContinuation(s[s.size() - n])) continue;
    return SpaceLength(s.substr(s.size() - n)) == n ? n : 0;
  }
  return 0;
}

}  // namespace

bool IsValid(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    // ASCII, the common case, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      if (std::uint64_t hoch = word & 0x8080808080808080ULL) {
        // Straight to the first byte with its high bit set: in memory order
        // that is the lowest one on a little-endian machine.
        if constexpr (std::endian::native == std::endian::little) {
          p += std::countr_zero(hoch) / 8;
        }
        break;
      }
      p += 8;
    }
    if (p == end) break;
    const auto b0 = static_cast<unsigned char>(*p);
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    // Two-byte characters (the umlauts of German text) without the general
    // decoder: C2..DF and one continuation byte is exactly the well-formed set.
    if (b0 >= 0xC2 && b0 <= 0xDF && end - p >= 2 && IsContinuation(p[1])) {
      p += 2;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = Decode(std::string_view(p, static_cast<std::size_t>(end - p)), cp);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::size_t Decode(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) {
    cp = b(0);
    return 1;
  }
  if (b(0) > 0xF4) return 0;
  std::size_t n = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  char32_t v = b(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if (!IsContinuation(s[i])) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t cp = U'\uFFFD';
    std::size_t n = Decode(s, cp);
    out.push_back(cp);
    s.remove_prefix(n > 0 ? n : 1);
  }
  return out;
}

std::size_t CountChars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !IsContinuation(c); }));
}

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t SpaceLength(std::string_view s) {
  char32_t cp = 0;
  std::size_t n = Decode(s, cp);
  return n > 0 && IsSpace(cp) ? n : 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceLength(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpaceLength(s)) s.remove_suffix(n);
  return s;
}

std::string_view CutAt(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  std::size_t back = 0;
  while (back < 3 && n - back > 0 && IsContinuation(s[n - back])) ++back;
  if (back < 3 || !IsContinuation(s[n - back])) n -= back;
  return s.substr(0, n);
}

}  // namespace orvo::utf8
