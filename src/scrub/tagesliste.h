#pragma once
// Day-list (Tagesliste) scrubber: T2med's CSV export of a day's billing
// entries. Every cell that could identify a patient is emptied, the patient
// number gets its "P" pseudonym and the date of birth is cut to the year.
// Default-deny: only known harmless columns keep their content. Pure and
// stateless like the KVDT scrubber.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvo::scrub {

struct TageslisteReport {
  std::int64_t Datensaetze = 0;  // rows below the header
  std::int64_t Spalten = 0;      // columns of the header
  std::int64_t Pseudonymisiert = 0;
  std::int64_t GeburtsjahrReduziert = 0;
  std::int64_t GeburtsdatumGeleert = 0;
  // Header text (as in the file) to the number of non-empty cells emptied.
  std::map<std::string, std::int64_t> PiiSpalten;
  // Every unknown column, also one without any filled cell (0).
  std::map<std::string, std::int64_t> UnbekannteSpalten;

  // All emptied cells.
  std::int64_t GeleerteZellen() const;
  // The multi-line report (UTF-8, LF line ends) for the scrubbed copy of quelldatei.
  std::string Text(std::string_view quelldatei) const;
  std::string Kurzfassung() const;
};

struct TageslisteResult {
  std::string output;  // UTF-8 with byte-order mark, ";" and CR LF
  TageslisteReport report;
};

// The columns (normalised names) whose content is harmless and kept as it is.
extern const std::array<std::string_view, 32> kErlaubteSpalten;

// True when the header names the columns "patientennummer" and
// "fachinformationstyp" (after normalisation). No UTF-8 check.
bool IstTagesliste(std::string_view bytes);

// Scrubs one day list. On failure there is no output at all.
Result<TageslisteResult> ScrubTagesliste(std::string_view bytes);

// A header cell in the form the column tables use: no byte-order mark, lower
// case, umlauts and ß spelled out, only a-z and 0-9 left.
std::string normalisiereSpalte(std::string_view header);

}  // namespace orvo::scrub
