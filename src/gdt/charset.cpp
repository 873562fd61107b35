#include "gdt/charset.h"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <utility>

namespace orvo::gdt {
namespace {

// The conversions the codec needs: the four single-byte sets into UTF-8.
enum Direction { FromCP437, FromCP850, FromISO1, FromISO15, DirectionCount };

Direction fromCharset(Charset c) {
  switch (c) {
    case Charset::CP437:
      return FromCP437;
    case Charset::CP850:
      return FromCP850;
    case Charset::ISO8859_1:
      return FromISO1;
    case Charset::ISO8859_15:
      return FromISO15;
  }
  return FromCP437;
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
    static constexpr std::array<std::pair<const char*, const char*>, DirectionCount> kNames = {{
        {"UTF-8", "CP437"},
        {"UTF-8", "CP850"},
        {"UTF-8", "ISO-8859-1"},
        {"UTF-8", "ISO-8859-15"},
    }};
    if (cds_[d] == kNoConverter) cds_[d] = ::iconv_open(kNames[d].first, kNames[d].second);
    return cds_[d];
  }

 private:
  std::array<iconv_t, DirectionCount> cds_;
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

}  // namespace

std::optional<std::string> DecodeToUTF8(std::string_view bytes, Charset charset) {
  Iconv cd(fromCharset(charset));
  if (!cd.ok()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  if (cd.Run(bytes, [&](std::string_view chunk) { out.append(chunk); }) != 0) return std::nullopt;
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

}  // namespace orvo::gdt
