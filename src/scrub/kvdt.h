#pragma once
// KVDT scrubber: removes or coarsens every personal field of a statutory
// billing file (xDT lines in ISO 8859-15) and reports what it did with field
// ids and counts only. Pure: bytes in, bytes and a report out; no files, no
// logging, no state, safe to call from any number of threads at once.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvo::scrub {

// What one scrub did. Maps are keyed by field id (UTF-8 text).
struct Report {
  std::int64_t Zeilen = 0;  // pieces handled by the line rules
  std::int64_t Entfernt = 0;
  std::int64_t Pseudonymisiert = 0;
  std::int64_t GeburtsjahrReduziert = 0;
  std::int64_t Geschwaerzt = 0;
  std::int64_t Unveraendert = 0;
  std::map<std::string, std::int64_t> FeldAnzahl;      // pieces per field id in the input
  std::map<std::string, std::int64_t> EntferntJeFeld;  // removed lines per field id
  bool AusAnsicht = false;                             // input was T2med's view of the file
  std::int64_t Zurueckgerechnet = 0;                   // view lines turned back into KVDT lines
  std::int64_t Trennzeilen = 0;                        // separator lines of the view
  std::int64_t NichtLesbar = 0;                        // unreadable view lines, dropped

  // The multi-line report (UTF-8, LF line ends) for the scrubbed copy of quelldatei.
  std::string Text(std::string_view quelldatei) const;
  // One line for logs and the status display.
  std::string Kurzfassung() const;
};

struct ScrubResult {
  std::string output;  // ISO 8859-15 bytes, safe to leave the machine
  Report report;
};

// Scrubs one KVDT file (or T2med's view of it). On failure there is no output
// at all; the error message's first line is meant for the user.
Result<ScrubResult> Scrub(std::string_view input);

}  // namespace orvo::scrub
