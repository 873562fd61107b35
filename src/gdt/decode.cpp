// Turning the bytes of a GDT file into text. T2med and older practice systems
// write UTF-8, code page 437/850 or ISO 8859-1/-15 and do not always label
// it correctly in field 9206, so the label is only a hint that two
// heuristics can overrule.

#include <algorithm>
#include <cstring>

#include "core/utf8.h"
#include "gdt/internal.h"

namespace orvo::gdt {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// ä ö ü Ä Ö Ü ß in ISO 8859-1 and in code page 437.
constexpr std::string_view kLatin1Umlauts = "\xE4\xF6\xFC\xC4\xD6\xDC\xDF";
constexpr std::string_view kDOSUmlauts = "\x84\x94\x81\x8E\x99\x9A\xE1";

}  // namespace

std::string_view peek9206(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view piece = bytes.substr(0, lf);
    bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    piece = utf8::TrimSpace(piece);
    if (piece.size() >= 8 && piece.substr(3, 4) == "9206") return utf8::TrimSpace(piece.substr(7));
  }
  return {};
}

Charset encodingFor9206(std::string_view hint) {
  if (hint == "2") return Charset::ISO8859_1;
  if (hint == "3") return Charset::CP850;
  if (hint == "4") return Charset::ISO8859_15;
  return Charset::CP437;
}

bool isDOSCodePage(std::string_view hint) {
  return hint.empty() || hint == "1" || hint == "3";
}

bool hasC1Controls(std::string_view utf8) {
  // U+0080..U+009F are C2 80..C2 9F in UTF-8; C2 only ever leads a sequence.
  for (std::size_t i = utf8.find('\xC2'); i != std::string_view::npos && i + 1 < utf8.size();
       i = utf8.find('\xC2', i + 1)) {
    auto next = static_cast<unsigned char>(utf8[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return true;
  }
  return false;
}

bool containsAnyByte(std::string_view bytes, std::string_view set) {
  // One memchr per byte of the set: fast on large files.
  return std::any_of(set.begin(), set.end(),
                     [&](char c) { return std::memchr(bytes.data(), c, bytes.size()) != nullptr; });
}

std::string decodeGDTBytes(std::string_view bytes) {
  if (bytes.starts_with(kBOM)) bytes.remove_prefix(kBOM.size());
  if (utf8::IsValid(bytes)) return std::string(bytes);

  std::string_view hint = peek9206(bytes);
  auto decoded = DecodeToUTF8(bytes, encodingFor9206(hint));
  if (!decoded) return std::string(bytes);

  // C1 controls mean the file is not ISO 8859: the bytes 80..9F are the
  // umlauts of code page 437.
  if (hasC1Controls(*decoded)) {
    auto dos = DecodeToUTF8(bytes, Charset::CP437);
    if (dos && !hasC1Controls(*dos)) return std::move(*dos);
  }
  // A file labelled DOS whose umlauts are ISO 8859 bytes.
  if (isDOSCodePage(hint) && containsAnyByte(bytes, kLatin1Umlauts) &&
      !containsAnyByte(bytes, kDOSUmlauts)) {
    if (auto iso = DecodeToUTF8(bytes, Charset::ISO8859_15)) return std::move(*iso);
  }
  return std::move(*decoded);
}

}  // namespace orvo::gdt
