/*
 * Formats the counters of a finished scrub as German text without changing them. The long form
 * lists the removed field ids first, then uses the same map to mark them in the list of all field
 * ids, so both sections agree.
 */
#include <fmt/format.h>

#include "scrub/kvdt.h"
#include "scrub/text.h"

namespace orvo::scrub {

std::string Report::Text(std::string_view quelldatei) const {
  std::string out;
  auto line = [&](std::string_view s) { out.append(s).append("\n"); };
  line("KVDT-Scrubber — FK-Inventur (PII-frei: nur Feldkennungen und Anzahlen)");
  line(fmt::format("Quelldatei: {}", quelldatei));
  line("Freitexte (5009/6006): geschwaerzt");
  line("");
  line(fmt::format("Zeilen gesamt: {}   entfernt: {}", Zeilen, Entfernt));
  line("");
  line("--- Vom Default-Deny entfernte 3xxx-Feldkennungen ---");
  AppendZaehlerZeilen(out, "FK ", EntferntJeFeld, [](const std::string&) { return ""; });
  if (AusAnsicht) {
    line("");
    line("--- Eingabe war die T2med-Ansicht (\"Abrechnung einsehen\") ---");
    line(fmt::format("  zurueckgerechnete Zeilen: {}", Zurueckgerechnet));
    line(fmt::format("  Satz-Trennzeilen (ohne Nutzdaten): {}", Trennzeilen));
    if (NichtLesbar > 0) {
      line(
          fmt::format("  NICHT LESBAR und daher NICHT uebernommen: {} — die hochgeladene Datei ist "
                      "unvollstaendig",
                      NichtLesbar));
    } else {
      line("  nicht lesbar: 0");
    }
  }
  line("");
  line("--- Alle in der Quelldatei vorkommenden Feldkennungen ---");
  // The guard leaves the section blank when no field id was counted; the helper would print
  // "(keine)" for an empty map, as it does in the section above.
  if (!FeldAnzahl.empty()) {
    AppendZaehlerZeilen(out, "FK ", FeldAnzahl, [this](const std::string& fk) {
      auto it = EntferntJeFeld.find(fk);
      // One removed line is enough for the mark, while the count is that of the input: 5 lines
      // with 1 removed give "5x  ENTFERNT".
      return it != EntferntJeFeld.end() && it->second >= 1 ? "  ENTFERNT" : "";
    });
  }
  return out;
}

std::string Report::Kurzfassung() const {
  return fmt::format(
      "{} Zeilen, {} entfernt, {} pseudonymisiert, {} Geburtsjahr reduziert, {} "
      "geschwaerzt{}",
      Zeilen, Entfernt, Pseudonymisiert, GeburtsjahrReduziert, Geschwaerzt,
      AusAnsicht ? " (aus T2med-Ansicht)" : "");
}

}  // namespace orvo::scrub
