#pragma once
// The promise of the scrubbers, checked from the outside: what a successful
// scrub hands back carries no personal field. Each function gives an empty
// text when the output keeps the promise, else a description of the breach.
// Written independently of the scrubbers' own output checks; shared by the
// property tests and the fuzz target.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "scrub/csv.h"
#include "scrub/tagesliste.h"

namespace orvo::scrub::guarantee {

inline bool Ziffern(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

inline bool NurJahr(std::string_view c) {
  if (c.size() != 8 || !Ziffern(c)) return false;
  auto jahr = [](std::string_view y) {
    int v = std::stoi(std::string(y));
    return v >= 1900 && v <= 2100;
  };
  return (c.substr(4) == "0101" && jahr(c.substr(0, 4))) ||
         (c.substr(0, 4) == "0101" && jahr(c.substr(4)));
}

// Every part of the output between any two line-break characters (CR or LF,
// paired or not) is read as an xDT line, as the most naive reader would.
inline std::string KvdtVerstoss(std::string_view out) {
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    if (line.size() < 7) continue;
    std::string_view fk = line.substr(3, 4), content = line.substr(7);
    std::string was = std::string("Zeile '") + std::string(line) + "'";
    if (fk == "5009" || fk == "6006") {
      if (content != "[REDACTED]") return was + ": Freitext";
    } else if (fk == "3000") {
      if (!content.starts_with('P')) return was + ": Patientennummer ohne Pseudonym";
    } else if (fk == "3103") {
      if (!NurJahr(content)) return was + ": Geburtsdatum feiner als das Jahr";
    } else if (fk[0] == '3' && fk != "3108" && fk != "3110" && fk != "3673" && fk != "3674" &&
               fk != "3675") {
      return was + ": Feld ausserhalb der Erlaubnisliste";
    }
  }
  return {};
}

// Reads the output back and checks every filled cell by its column.
inline std::string TageslisteVerstoss(std::string_view out) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (!out.starts_with(kBOM)) return "Ausgabe ohne Byte-Order-Mark";
  CsvReader reader(out.substr(kBOM.size()));
  std::vector<std::string> kopf, record;
  if (!reader.Read(kopf)) return "Ausgabe ohne Kopfzeile";
  std::vector<std::string> namen;
  for (const auto& h : kopf) namen.push_back(normalisiereSpalte(h));
  for (int nr = 1; reader.Read(record); ++nr) {
    if (record.size() != kopf.size()) return "Datensatz " + std::to_string(nr) + ": Feldanzahl";
    for (std::size_t i = 0; i < record.size(); ++i) {
      const std::string& cell = record[i];
      if (cell.empty()) continue;
      const std::string& n = namen[i];
      std::string was = "Datensatz " + std::to_string(nr) + ", " + kopf[i] + " '" + cell + "'";
      if (n == "patientennummer") {
        if (!cell.starts_with('P')) return was + ": ohne Pseudonym";
      } else if (n == "geburtsdatum") {
        if (cell.size() != 10 || !cell.starts_with("01.01.") || !Ziffern(cell.substr(6))) {
          return was + ": Geburtsdatum feiner als das Jahr";
        }
      } else if (std::find(kErlaubteSpalten.begin(), kErlaubteSpalten.end(), n) ==
                 kErlaubteSpalten.end()) {
        return was + ": Spalte ausserhalb der Erlaubnisliste gefuellt";
      }
    }
  }
  return {};
}

}  // namespace orvo::scrub::guarantee
