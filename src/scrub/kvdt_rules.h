#pragma once
// The single rules of the KVDT scrubber, open to tests. Texts are ISO 8859-15
// bytes, so one byte is one character.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::scrub::detail {

// Walks the pieces of a text: the parts between CR LF pairs, in order, empty
// ones included. A text without CR LF is one piece; "" is one empty piece.
class Pieces {
 public:
  explicit Pieces(std::string_view text) : text_(text) {}
  bool Next(std::string_view& piece);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

bool HatCRLF(std::string_view text);

// Field id (characters 4-7) of a piece of at least 7 characters, else empty.
inline std::string_view FeldId(std::string_view piece) {
  return piece.size() >= 7 ? piece.substr(3, 4) : std::string_view{};
}

bool fk3xxxAllowed(std::string_view fk);
bool lllStimmt(std::string_view line);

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

std::vector<std::string> validateStructure(std::string_view text);

// The date of birth cut down to its year: YYYY0101 or 0101YYYY, by the form
// in which the value is a valid date; nothing when it is neither.
std::optional<std::string> reduceGeburtsdatum(std::string_view content);

// Every line of the output that must not leave the machine, as
// "Zeile <piece number>, FK <field id>".
std::vector<std::string> findPiiViolations(std::string_view output);

}  // namespace orvo::scrub::detail
