#pragma once
// Finds line-end bytes in the short lines of billing files. A library search
// call per line costs more than the line; ByteFinder reads the text 64 bytes
// at a time into a mask of the hits, and each hit then costs one bit scan.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvo::scrub::detail {

// The places of one or two byte values in a text, in order.
class ByteFinder {
 public:
  static constexpr std::size_t kEnde = std::string_view::npos;

  ByteFinder(std::string_view text, char a) : ByteFinder(text, a, a) {}
  ByteFinder(std::string_view text, char a, char b)
      : text_(text),
        a_(a),
        b_(b),
        musterA_(kEinsen * static_cast<unsigned char>(a)),
        musterB_(kEinsen * static_cast<unsigned char>(b)) {
    if (!text_.empty()) mask_ = maskeAb(0);
  }

  // The next hit after the ones already given, or kEnde.
  std::size_t Next() {
    while (mask_ == 0) {
      if (text_.size() - block_ <= kBlock) return kEnde;
      block_ += kBlock;
      mask_ = maskeAb(block_);
    }
    std::size_t hit = block_ + static_cast<std::size_t>(std::countr_zero(mask_));
    mask_ &= mask_ - 1;
    return hit;
  }

 private:
  static constexpr std::size_t kBlock = 64;
  static constexpr std::uint64_t kEinsen = 0x0101010101010101ULL;
  static constexpr std::uint64_t kSieben = 0x7F7F7F7F7F7F7F7FULL;
  // Gathers the lowest bit of each byte into the top byte (byte i to bit 56 + i).
  static constexpr std::uint64_t kSammeln = 0x0102040810204080ULL;

  // The high bit of every byte of w that is zero, and of no other byte. No
  // carry crosses a byte, so the mask is exact.
  static std::uint64_t nullBytes(std::uint64_t w) {
    return ~(((w & kSieben) + kSieben) | w) & ~kSieben;
  }

  // Bit i for each hit at pos + i, over the block that starts at pos.
  std::uint64_t maskeAb(std::size_t pos) const {
    const char* p = text_.data() + pos;
    const std::size_t n = std::min(kBlock, text_.size() - pos);
    std::uint64_t bits = 0;
    if (std::endian::native == std::endian::little && n == kBlock) {
      for (std::size_t k = 0; k < kBlock / 8; ++k) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + 8 * k, sizeof w);
        std::uint64_t treffer = nullBytes(w ^ musterA_) | nullBytes(w ^ musterB_);
        bits |= (((treffer >> 7) * kSammeln) >> 56) << (8 * k);
      }
      return bits;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] == a_ || p[i] == b_) bits |= std::uint64_t{1} << i;
    }
    return bits;
  }

  std::string_view text_;
  char a_, b_;
  std::uint64_t musterA_, musterB_;
  std::size_t block_ = 0;   // start of the block that mask_ covers
  std::uint64_t mask_ = 0;  // hits of that block not given yet
};

}  // namespace orvo::scrub::detail
