#include "gdt/charset.h"
#include "core/util.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <utility>

namespace orvo::gdt {
namespace {

// The conversions the codec needs: UTF-8 checks and code points, and the
// four single-byte sets into UTF-8.
enum Direction { kUTF8ToUTF32, kFromCP437, kFromCP850, kFromISO1, kFromISO15, kDirections };

Direction fromCharset(Charset c) {
  switch (c) {
    case Charset::CP437:
      return kFromCP437;
    case Charset::CP850:
      return kFromCP850;
    case Charset::ISO8859_1:
      return kFromISO1;
    case Charset::ISO8859_15:
      return kFromISO15;
  }
  return kFromCP437;
}

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Opening a descriptor loads a glibc module, so each thread keeps one per
// direction for its lifetime.
class ConverterCache {
 public:
  ConverterCache() { cds_.fill(kNoConverter); }
  ~ConverterCache() {
    for (iconv_t cd : cds_)
      if (cd != kNoConverter) ::iconv_close(cd);
  }
  ConverterCache(const ConverterCache&) = delete;
  ConverterCache& operator=(const ConverterCache&) = delete;

  iconv_t get(Direction d) {
    static constexpr std::array<std::pair<const char*, const char*>, kDirections> kNames = {{
        {"UTF-32LE", "UTF-8"},
        {"UTF-8", "CP437"},
        {"UTF-8", "CP850"},
        {"UTF-8", "ISO-8859-1"},
        {"UTF-8", "ISO-8859-15"},
    }};
    if (cds_[d] == kNoConverter) cds_[d] = ::iconv_open(kNames[d].first, kNames[d].second);
    return cds_[d];
  }

 private:
  std::array<iconv_t, kDirections> cds_;
};

// The calling thread's descriptor for one direction, reset to its initial state.
class Iconv {
 public:
  explicit Iconv(Direction d) {
    thread_local ConverterCache cache;
    cd_ = cache.get(d);
    Reset();
  }

  bool ok() const { return cd_ != kNoConverter; }
  void Reset() {
    if (ok()) ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }

  // Converts as much of in as possible, handing each filled chunk of output
  // to sink. Returns 0 when everything was converted, else the errno
  // (EILSEQ, EINVAL) with in advanced to the offending byte.
  template <class Sink>
  int Run(std::string_view& in, Sink&& sink) {
    std::array<char, 16 * 1024> buf;
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    int err = 0;
    while (left > 0) {
      char* dst = buf.data();
      std::size_t room = buf.size();
      std::size_t rc = ::iconv(cd_, &src, &left, &dst, &room);
      int e = rc == static_cast<std::size_t>(-1) ? errno : 0;
      sink(std::string_view(buf.data(), static_cast<std::size_t>(dst - buf.data())));
      if (e != 0 && e != E2BIG) {
        err = e;
        break;
      }
    }
    in = std::string_view(src, left);
    return err;
  }

 private:
  iconv_t cd_;
};

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The UTF-8 forms of the white-space code points beyond ASCII.
constexpr std::array<std::string_view, 19> kSpaceUTF8 = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool isASCIISpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Removes one white-space character from the front (or the back) of s.
bool dropSpace(std::string_view& s, bool front) {
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(front ? s.front() : s.back());
  if (isASCIISpace(c)) {
    front ? s.remove_prefix(1) : s.remove_suffix(1);
    return true;
  }
  if (c < 0x80) return false;
  for (auto sp : kSpaceUTF8) {
    if (front ? s.starts_with(sp) : s.ends_with(sp)) {
      front ? s.remove_prefix(sp.size()) : s.remove_suffix(sp.size());
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsValidUTF8(std::string_view bytes) {
  if (isASCII(bytes)) return true;
  Iconv cd(kUTF8ToUTF32);
  if (!cd.ok()) return false;
  return cd.Run(bytes, [](std::string_view) {}) == 0;
}

std::optional<std::string> DecodeToUTF8(std::string_view bytes, Charset charset) {
  Iconv cd(fromCharset(charset));
  if (!cd.ok()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  if (cd.Run(bytes, [&](std::string_view chunk) { out.append(chunk); }) != 0) return std::nullopt;
  return out;
}

std::u32string CodePoints(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  if (isASCII(utf8)) {
    for (char c : utf8) out.push_back(static_cast<unsigned char>(c));
    return out;
  }
  Iconv cd(kUTF8ToUTF32);
  if (!cd.ok()) {
    for (char c : utf8) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : U'\uFFFD');
    return out;
  }
  std::string pending;  // a code unit split across two output chunks
  auto sink = [&](std::string_view chunk) {
    pending.append(chunk);
    std::size_t whole = pending.size() / 4 * 4;
    for (std::size_t i = 0; i < whole; i += 4) {
      auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(pending[i + k]));
      };
      out.push_back(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
    }
    pending.erase(0, whole);
  };
  while (!utf8.empty()) {
    if (cd.Run(utf8, sink) == 0) break;
    // A byte that starts no valid sequence: one replacement, then go on.
    out.push_back(U'\uFFFD');
    utf8.remove_prefix(1);
    cd.Reset();
  }
  return out;
}

char Latin9Byte(char32_t c) {
  switch (c) {
    case U'\u20AC':
      return '\xA4';  // €
    case U'\u0160':
      return '\xA6';  // Š
    case U'\u0161':
      return '\xA8';  // š
    case U'\u017D':
      return '\xB4';  // Ž
    case U'\u017E':
      return '\xB8';  // ž
    case U'\u0152':
      return '\xBC';  // Œ
    case U'\u0153':
      return '\xBD';  // œ
    case U'\u0178':
      return '\xBE';  // Ÿ
    case 0xA4:
    case 0xA6:
    case 0xA8:
    case 0xB4:
    case 0xB8:
    case 0xBC:
    case 0xBD:
    case 0xBE:
      return '?';  // the Latin-1 characters that ISO 8859-15 replaced
    default:
      return c < 0x100 ? static_cast<char>(c) : '?';
  }
}

bool IsSpace(char32_t c) {
  return util::IsUnicodeSpace(c);
}

std::string_view TrimSpace(std::string_view s) {
  while (dropSpace(s, true)) {
  }
  while (dropSpace(s, false)) {
  }
  return s;
}

std::size_t CountChars(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace orvo::gdt
