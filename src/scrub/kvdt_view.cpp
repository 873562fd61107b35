// T2med's view of a billing file ("Abrechnung einsehen") shows each line as
// "LLL FFFF content": length, field id and content separated by blanks, with
// separator rows between the records. These functions recognise that form and
// turn it back into KVDT lines.

#include "core/utf8.h"
#include "scrub/kvdt_rules.h"
#include "scrub/text.h"

namespace orvo::scrub::detail {

namespace {

// White space of ISO 8859-15 text: a byte is its code point for every space.
bool IstLatin9Leerraum(char c) {
  return utf8::IsSpace(static_cast<unsigned char>(c));
}

constexpr std::size_t kAnsichtStichprobe = 200;

}  // namespace

bool istAnsichtsZeile(std::string_view line) {
  return line.size() >= 10 && istZiffern(line.substr(0, 3)) && line[3] == ' ' &&
         istZiffern(line.substr(4, 4)) && line[8] == ' ';
}

bool istTrennerZeile(std::string_view line) {
  while (!line.empty() && IstLatin9Leerraum(line.front())) line.remove_prefix(1);
  while (!line.empty() && IstLatin9Leerraum(line.back())) line.remove_suffix(1);
  if (line.empty()) return false;
  return line.find_first_not_of("*-=") == std::string_view::npos;
}

bool istAnsichtsFormat(std::string_view text) {
  std::size_t lines = 0, ansicht = 0;
  Pieces pieces(text);
  std::string_view line;
  while (lines < kAnsichtStichprobe && pieces.Next(line)) {
    if (line.empty()) continue;
    ++lines;
    if (istAnsichtsZeile(line)) ++ansicht;
  }
  // More than half; exactly half is not enough.
  return lines > 0 && ansicht * 2 > lines;
}

Ansicht ansichtNachKvdt(std::string_view text) {
  Ansicht a;
  a.text.reserve(text.size());
  Pieces pieces(text);
  std::string_view line;
  while (pieces.Next(line)) {
    if (line.empty()) continue;
    if (istAnsichtsZeile(line)) {
      std::size_t len = static_cast<std::size_t>(ZiffernWert(line.substr(0, 3)));
      if (len < 9 || line.size() < len) {
        ++a.nichtLesbar;
        continue;
      }
      // The length field is already three digits; what follows position len
      // (padding of the view) is no part of the line.
      a.text.append(line.substr(0, 3)).append(line.substr(4, 4)).append(line.substr(9, len - 9));
      a.text.append("\r\n");
      ++a.zurueckgerechnet;
    } else if (istTrennerZeile(line)) {
      ++a.trennzeilen;
    } else {
      ++a.nichtLesbar;
    }
  }
  return a;
}

}  // namespace orvo::scrub::detail
