// Writing the return record (Satzart 6310) for T2med.

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/utf8.h"
#include "gdt/internal.h"

namespace orvo::gdt {
namespace {

// Builds a record from the inside out. EncodeRuecksatz fills defaults, converts the date and
// passes each non-blank value to zeile, which flattens it to one line, cuts it, encodes it and
// puts length and field id in front. The data lines are built before the header, because the 8100
// line states the size of the whole record.
std::string orDefault(std::string_view value, std::string_view fallback) {
  std::string_view v = utf8::TrimSpace(value);
  return std::string(v.empty() ? fallback : v);
}

}  // namespace

// "1980-05-17" gives "17051980". Only the length and the two dashes are checked; other shapes give
// an empty string, and field 3103 is then left out.
std::string gdtDatum(std::string_view iso) {
  if (iso.size() != 10 || iso[4] != '-' || iso[7] != '-') return {};
  return fmt::format("{}{}{}", iso.substr(8, 2), iso.substr(5, 2), iso.substr(0, 4));
}

// A line break inside a value would end the GDT line early, so CR LF, CR and LF each become one
// space.
std::string einzeilig(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  return std::string(utf8::TrimSpace(out));
}

std::string latin9(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : utf8::CodePoints(text)) out.push_back(Latin9Byte(c));
  return out;
}

std::string zeile(std::string_view fieldId, std::string_view value) {
  std::u32string chars = utf8::CodePoints(einzeilig(value));
  // ISO 8859-15 has one byte per character, so cutting characters keeps the
  // line within three length digits. White space left at the cut goes too:
  // readers trim it before the length check.
  if (chars.size() > kMaxLineContent) {
    chars.resize(kMaxLineContent);
    while (!chars.empty() && utf8::IsSpace(chars.back())) chars.pop_back();
  }
  std::string content;
  content.reserve(chars.size());
  for (char32_t c : chars) content.push_back(Latin9Byte(c));
  // The 9 is three length digits, four id digits and CR LF: "6310" in field 8000 gives
  // "01380006310".
  return fmt::format("{:03}{}{}\r\n", content.size() + 9, fieldId, content);
}

Result<std::string> EncodeRuecksatz(std::string_view empfaenger, std::string_view sender,
                                    std::string_view patientennummer, std::string_view nachname,
                                    std::string_view vorname, std::string_view geburtsdatum,
                                    std::string_view wohnort, std::string_view befundtext,
                                    std::string_view inhalt, std::string_view dateiReferenz) {
  if (utf8::TrimSpace(patientennummer).empty()) {
    return Fail(ErrorCode::InvalidArgument, "ruecksatz: FK 3000 (Patientennummer) fehlt");
  }
  std::string empf = orDefault(empfaenger, "ORVO");
  std::string send = orDefault(sender, "T2MD");
  std::string datum = gdtDatum(geburtsdatum);

  // The views point at empf, send and datum, which must live until the loop ends. Array order is
  // line order.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"8315", empf},
      {"8316", send},
      {"9206", "3"},
      {"9218", "02.10"},
      {"3000", patientennummer},
      {"3101", nachname},
      {"3102", vorname},
      {"3103", datum},
      {"3106", wohnort},
      {"6220", befundtext},
      {"6304", inhalt},
      {"6305", dateiReferenz},
  };
  std::string data;
  for (const auto& [id, value] : pairs) {
    if (utf8::TrimSpace(value).empty()) continue;
    data += zeile(id, value);
  }

  std::string head = zeile("8000", "6310");
  // The 8100 line itself is always 14 bytes: 3 + 4 + 5 digits + CR LF.
  std::size_t total = head.size() + 14 + data.size();
  // Field 8100 has five digits. A 13-byte head and 61 bytes of data make 13 + 14 + 61 = 88,
  // written as 00088.
  if (total > 99999) {
    return Fail(ErrorCode::InvalidArgument,
                fmt::format("ruecksatz: Satz zu lang ({} Bytes)", total));
  }
  return head + fmt::format("0148100{:05}\r\n", total) + data;
}

}  // namespace orvo::gdt
