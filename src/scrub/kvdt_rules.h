#pragma once
// The single rules of the KVDT scrubber, open to tests. Texts are ISO 8859-15
// bytes, so one byte is one character.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrub/bytesuche.h"

namespace orvo::scrub::detail {

// Walks the pieces of a text: the parts between CR LF pairs, in order, empty
// ones included. A text without CR LF is one piece; "" is one empty piece.
class Pieces {
 public:
  explicit Pieces(std::string_view text) : text_(text), lf_(text, '\n') {}

  // Inline: it runs once per line of the file.
  bool Next(std::string_view& piece) {
    if (done_) return false;
    for (;;) {
      std::size_t nl = lf_.Next();
      if (nl == ByteFinder::kEnde) {
        piece = text_.substr(pos_);
        done_ = true;
        return true;
      }
      if (nl > pos_ && text_[nl - 1] == '\r') {
        piece = text_.substr(pos_, nl - 1 - pos_);
        pos_ = nl + 1;
        return true;
      }
    }
  }

 private:
  std::string_view text_;
  ByteFinder lf_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

bool HatCRLF(std::string_view text);

// Field id (characters 4-7) of a piece of at least 7 characters, else empty.
inline std::string_view FeldId(std::string_view piece) {
  return piece.size() >= 7 ? piece.substr(3, 4) : std::string_view{};
}

bool fk3xxxAllowed(std::string_view fk);

inline bool lllStimmt(std::string_view line) {
  if (line.size() < 7) return false;
  unsigned d0 = static_cast<unsigned char>(line[0]) - '0';
  unsigned d1 = static_cast<unsigned char>(line[1]) - '0';
  unsigned d2 = static_cast<unsigned char>(line[2]) - '0';
  if (d0 > 9 || d1 > 9 || d2 > 9) return false;
  return d0 * 100 + d1 * 10 + d2 == line.size() + 2;
}

bool istAnsichtsZeile(std::string_view line);
bool istTrennerZeile(std::string_view line);
bool istAnsichtsFormat(std::string_view text);

struct Ansicht {
  std::string text;
  std::int64_t zurueckgerechnet = 0;
  std::int64_t trennzeilen = 0;
  std::int64_t nichtLesbar = 0;
};
Ansicht ansichtNachKvdt(std::string_view text);

// Tally of the structure check over the lines of a text.
struct Struktur {
  std::int64_t zeilen = 0;  // non-empty pieces
  std::int64_t falsch = 0;  // of them with a wrong length field
  bool satzart = false;     // an 8000 line was seen

  void Zaehle(std::string_view piece) {
    if (piece.empty()) return;
    ++zeilen;
    if (!lllStimmt(piece)) ++falsch;
    if (FeldId(piece) == "8000") satzart = true;
  }
  // The problems after the line-end check, in their order.
  std::vector<std::string> Probleme() const;
};

// The one problem of a text without any CR LF; a text with CR LF is checked
// line by line with Struktur.
std::string CrlfProblem(std::string_view text);

// The date of birth cut down to its year: YYYY0101 or 0101YYYY, by the form
// in which the value is a valid date; nothing when it is neither.
std::optional<std::string> reduceGeburtsdatum(std::string_view content);

// Every line of the output that must not leave the machine, as
// "Zeile <piece number>, FK <field id>".
std::vector<std::string> findPiiViolations(std::string_view output);

}  // namespace orvo::scrub::detail
