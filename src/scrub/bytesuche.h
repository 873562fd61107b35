#pragma once
// Searches for line-end bytes in the short lines of billing files. A call of
// memchr per line costs more than the line; these look at eight bytes at a
// time inline and stop at the first hit.

#include <bit>
#include <cstdint>
#include <cstring>

namespace orvo::scrub::detail {

namespace bytesuche {

constexpr std::uint64_t kEinsen = 0x0101010101010101ULL;
constexpr std::uint64_t kSieben = 0x7F7F7F7F7F7F7F7FULL;

// The high bit of every byte of w that is zero, and of no other byte. No carry
// crosses a byte, so the mask is exact.
inline std::uint64_t NullBytes(std::uint64_t w) {
  return ~(((w & kSieben) + kSieben) | w) & ~kSieben;
}

inline std::uint64_t Wort(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first byte of [p, end) that mask(word) marks, or end. mask gives the
// high bit of each matching byte of an eight-byte word.
template <typename Maske, typename Treffer>
const char* Finde(const char* p, const char* end, Maske mask, Treffer trifft) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      if (std::uint64_t m = mask(Wort(p))) return p + std::countr_zero(m) / 8;
      p += 8;
    }
  }
  while (p < end && !trifft(*p)) ++p;
  return p;
}

}  // namespace bytesuche

// The first byte c in [p, end), or end.
inline const char* FindeByte(const char* p, const char* end, char c) {
  const std::uint64_t muster = bytesuche::kEinsen * static_cast<unsigned char>(c);
  return bytesuche::Finde(
      p, end, [muster](std::uint64_t w) { return bytesuche::NullBytes(w ^ muster); },
      [c](char b) { return b == c; });
}

// The first CR or LF in [p, end), or end.
inline const char* FindeCRoderLF(const char* p, const char* end) {
  constexpr std::uint64_t kCR = bytesuche::kEinsen * '\r';
  constexpr std::uint64_t kLF = bytesuche::kEinsen * '\n';
  return bytesuche::Finde(
      p, end,
      [](std::uint64_t w) { return bytesuche::NullBytes(w ^ kCR) | bytesuche::NullBytes(w ^ kLF); },
      [](char b) { return b == '\r' || b == '\n'; });
}

}  // namespace orvo::scrub::detail
