// The T2med status-code table, entry by entry.

#include "t2med/error_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvo::t2med {
namespace {

// code|level|title|message|hint|step, as the practice software documents them.
constexpr std::string_view
    kExpected
        [] =
            {
                R"(0|ok|OK|OK, kein Fehler und keine Warnung aufgetreten.||)",
                R"(1|error|Kein Ergebnis|Kein Ergebnis.||)",
                R"(2|error|Recht fehlt|Benötigtes Recht nicht vorhanden.||)",
                R"(3|error|Ausnahmefehler|Ausnahmefehler.||)",
                R"(4|error|Konkurrierender Zugriff (DB)|Konkurrierender Zugriff Datenbank.||)",
                R"(5|error|Konkurrierender Zugriff (API)|Konkurrierender Zugriff API.||)",
                R"(101|error|API-Key ungültig|Der übergebene API-Key ist nicht gültig.|Bitte prüfe den API-Key (Tippfehler, Leerzeichen, falscher Mandant/Server).|1)",
                R"(102|error|Benutzer ungültig|Der übergebene Benutzer ist nicht gültig.|Bitte prüfe Benutzername und Passwort und ob der Benutzer in T2Med existiert/aktiv ist.|1)",
                R"(103|error|Station ungültig|Die übergebene Station ist nicht gültig.|Bitte prüfe den Stationsnamen. Eventuell ist der Name nicht erlaubt, existiert bereits oder muss exakt einem T2Med-Setup entsprechen.|1)",
                R"(104|error|Arztrolle ungültig|Die übergebene Arztrolle ist nicht gültig.|Bitte wähle eine gültige Arztrolle in Schritt 2 und lade ggf. die Struktur neu.|2)",
                R"(105|error|Behandlungsort ungültig|Der übergebene Behandlungsort ist nicht gültig.|Bitte wähle einen gültigen Behandlungsort in Schritt 2 und lade ggf. die Struktur neu.|2)",
                R"(201|error|Station nicht angelegt|Die Station konnte nicht angelegt werden.|Bitte prüfe in T2Med, ob die Station bereits existiert oder ob ein Konflikt vorliegt.|1)",
                R"(202|error|Stationsname ungültig|Der übergebene Stationsname ist nicht gültig.|Bitte einen anderen Stationsnamen verwenden (Sonderzeichen/Länge prüfen).|1)",
                R"(203|error|Versionen nicht ermittelbar|Die APS-Version oder API-Versionen konnten nicht ermittelt werden.|Bitte prüfe, ob T2Med erreichbar ist und die API-Version unterstützt wird.|1)",
                R"(204|error|Lizenz-ID nicht ermittelbar|Die Lizenz-Id konnten nicht ermittelt werden.|Bitte die T2Med-Lizenz prüfen.|1)",
                R"(301|error|Kein angemeldeter Benutzer|Es konnte kein angemeldeter Benutzer ermittelt werden.|Bitte sicherstellen, dass in T2Med ein Benutzer angemeldet ist.|)",
                R"(302|error|Praxisstruktur nicht ermittelbar|Die Praxisstruktur konnte nicht ermittelt werden.|Bitte Verbindung prüfen und Struktur erneut laden.|2)",
                R"(303|error|Kartenterminals nicht ermittelbar|Die Liste der Kartenterminals konnte nicht ermittelt werden.|Bitte Verbindung prüfen und Terminals in Schritt 3 erneut laden.|3)",
                R"(401|error|Terminal-Id ungültig|Die übergebene Terminal-Id ist nicht gültig.|Bitte das Terminal in Schritt 3 erneut auswählen.|3)",
                R"(402|error|Sitzung-Handle ungültig|Das übergebene Sitzung-Handle ist nicht gültig.|Bitte Vorgang neu starten.|)",
                R"(403|error|Wartebereich-Id ungültig|Die übergebene Wartebereich-Id ist nicht gültig.|Bitte einen gültigen Wartebereich in Schritt 4 auswählen.|4)",
                R"(404|error|Kürzel ungültig|Das übergebene Kürzel ist nicht gültig.||)",
                R"(405|error|Inhalt ungültig|Der übergebene Inhalt ist nicht gültig.||)",
                R"(406|error|Empfänger-Station-Id ungültig|Die übergebene Empfänger-Station-Id ist nicht gültig.||)",
                R"(501|error|Karte anfordern fehlgeschlagen|Es ist ein Fehler beim Karte anfordern aufgetreten.|Bitte prüfen Sie den Kartenleser und versuchen Sie es erneut.|)",
                R"(502|error|Karte einlesen fehlgeschlagen|Es ist ein Fehler beim Karte einlesen aufgetreten.|Bitte Karte erneut einstecken und die Hinweise am Gerät beachten.|)",
                R"(503|error|Karte nicht erkannt|Die Karte konnte nicht ermittelt werden.|Bitte Karte richtig einstecken (Chip) und erneut versuchen.|)",
                R"(504|error|Karte auswerfen fehlgeschlagen|Es ist ein Fehler beim Karte auswerfen aufgetreten.|Bitte Karte manuell entnehmen, falls möglich, oder Personal informieren.|)",
                R"(505|error|Karte noch nicht eingelesen|Die Karte wurde noch nicht eingelesen.|Bitte Karte einstecken und warten, bis der Vorgang abgeschlossen ist.|)",
                R"(506|error|Karte verarbeiten fehlgeschlagen|Es ist ein Fehler beim Karte verarbeiten aufgetreten.|Bitte erneut versuchen. Falls der Fehler bleibt, Personal informieren.|)",
                R"(507|error|Karte ungültig|Es ist ein Fehler beim Karte verarbeiten mit der Karte (abgelaufen, veraltet, keine eGK bei Primär- oder Ersatzkasse) aufgetreten.|Bitte eine gültige eGK verwenden oder Personal informieren.|)",
                R"(508|error|Kostenträger problematisch|Es ist ein Fehler beim Karte verarbeiten mit dem Kostenträger (Gültigkeit, Fusion, aufgelöst) aufgetreten.|Bitte Personal informieren (Kostenträger-/Kasseninfo prüfen).|)",
                R"(509|error|Kontext ungültig|Es ist ein Fehler beim Karte verarbeiten mit dem Kontext (Arztrolle, Behandlungsort, KV-Abrechnungsgruppe) aufgetreten.|Bitte Setup prüfen (Arztrolle/Behandlungsort) oder Personal informieren.|)",
                R"(510|error|Patientendaten unklar|Es ist ein Fehler beim Karte verarbeiten mit dem Patienten (nicht eindeutig bestimmbar, Stammdatenänderung, Kassenwechsel) aufgetreten.|Bitte Personal informieren (Patient muss ggf. manuell zugeordnet werden).|)",
                R"(511|error|Patient nicht gefunden|Der Patient konnte nicht ermittelt werden.|Bitte Personal informieren oder Karte erneut einlesen.|)",
                R"(512|warning|Hinweis|Die Karte wurde bereits verarbeitet.|Sie können fortfahren. Falls Daten fehlen: erneut einlesen oder Personal informieren.|)",
                R"(601|error|Patient nicht gefunden|Der Patient konnte nicht ermittelt werden.|Bitte Personal informieren oder Karte erneut einlesen.|)",
                R"(602|error|Wartebereich nicht ermittelbar|Der Wartebereich konnte nicht ermittelt werden.|Bitte den Wartebereich in Schritt 4 erneut auswählen.|4)",
                R"(603|error|Eintrag fehlgeschlagen|Der Patient konnte nicht in den Wartebereich eingetragen werden.|Bitte Personal informieren oder erneut versuchen.|)",
                R"(604|warning|Bereits eingetragen|Der Patient ist bereits im Wartebereich eingetragen.|Kein erneutes Eintragen nötig.|)",
                R"(701|error|Sitzung nicht gefunden|Zu dem übergebenen Sitzung-Handle wurde keine Sitzung gefunden.|Bitte Vorgang neu starten.|)",
                R"(702|error|Station passt nicht|Die übergebene Station-Id passt nicht zu der Station der Sitzung.||)",
                R"(703|error|Benutzer passt nicht|Der übergebene Benutzer passt nicht zu dem Benutzer der Sitzung.||)",
                R"(704|error|Arztrolle passt nicht|Die übergebene Arztrolle-Id passt nicht zu der Arztrolle der Sitzung.||)",
                R"(705|error|Behandlungsort passt nicht|Die übergebene Behandlungsort-Id passt nicht zu dem Behandlungsort der Sitzung.||)",
                R"(801|error|Kürzel reserviert|Das übergebene Kürzel ist reserviert und darf nicht verwendet werden.||)",
                R"(802|error|Patient nicht gefunden|Der Patient konnte nicht ermittelt werden.||)",
                R"(803|error|Arztrolle nicht ermittelbar|Die Arztrolle konnte nicht ermittelt werden.||)",
                R"(804|error|Behandlungsort nicht ermittelbar|Der Behandlungsort konnte nicht ermittelt werden.||)",
                R"(805|error|eAkte-Eintrag fehlgeschlagen|Es ist ein Fehler beim Erstellen und Speichern des eAkte Texteintrags aufgetreten.||)",
                R"(901|error|Empfängerstation nicht ermittelbar|Die Empfängerstation konnte nicht ermittelt werden.||)",
};

// Cuts a row at every bar and keeps empty fields, so a row with five bars gives six fields. The
// row for code 404 ends in two bars and therefore yields an empty hint and an empty step instead
// of a shorter list. There is no escape for a bar, so the texts themselves must not contain one.
// An empty row would give one empty field.
std::vector<std::string> Split(std::string_view row) {
  // Holds copies rather than views, because std::stoi in the test below needs a std::string.
  std::vector<std::string> out;
  size_t start = 0;
  // The condition assigns bar before anything reads it, and the loop ends at the first search that
  // finds no further bar. Two bars in a row make bar equal to start, which stores an empty piece.
  // For "404|error" the first search finds the bar at 3, stores "404" and moves start to 4.
  for (size_t bar; (bar = row.find('|', start)) != std::string_view::npos; start = bar + 1)
    out.emplace_back(row.substr(start, bar - start));
  // Stores what follows the last bar. If the row ends in a bar, start equals the row's length;
  // substr accepts that position and returns an empty view, so the empty last field is kept.
  out.emplace_back(row.substr(start));
  return out;
}

// Compares the table in both directions. The equal sizes and the lookup of each expected row work
// together: the expected codes are all distinct, so when each is found and the counts agree, there
// is no room for an extra entry in the table. A new code therefore needs a row here and a new
// count below.
TEST(ErrorCodes, EveryEntryMatchesTheDocumentedTexts) {
  // The count by block is 6 + 5 + 4 + 3 + 6 + 12 + 4 + 5 + 5 + 1 = 51. It also catches a forgotten
  // comma between two rows: the compiler would join the neighbouring literals into one, and the
  // array would have 50 elements.
  ASSERT_EQ(std::size(kExpected), 51u);
  // Stops the test at once when an entry was added to or dropped from the table, before the
  // lookups that could not notice an addition.
  ASSERT_EQ(ErrorTable().size(), std::size(kExpected));
  for (std::string_view row : kExpected) {
    auto f = Split(row);
    // Has to be an assertion that ends the test, since the checks below index up to f[5]. Two rows
    // joined by a missing comma would show up here as 11 fields.
    ASSERT_EQ(f.size(), 6u) << row;
    // Adds the row to each failure message from here to the end of the pass; otherwise a differing
    // title or hint would not tell which code it belongs to.
    SCOPED_TRACE(row);
    auto info = LookupError(std::stoi(f[0]));
    // Stops before the arrow operator is used on an empty optional, which would be undefined. The
    // comparisons below use EXPECT instead, so one wrong text does not hide the others.
    ASSERT_TRUE(info.has_value());
    // The entry has to carry its own code, which shows that the lookup did not return a
    // neighbouring row.
    EXPECT_EQ(info->Code, std::stoi(f[0]));
    // Code 0 is the one row with "ok", 512 and 604 are warnings, and the remaining rows are
    // errors.
    EXPECT_EQ(info->Level, f[1]);
    EXPECT_EQ(info->Title, f[2]);
    EXPECT_EQ(info->Message, f[3]);
    // Rows without a hint, such as 404, expect an empty string here, unlike the step, which is an
    // optional.
    EXPECT_EQ(info->Hint, f[4]);
    // An empty field means no step and must come back as nullopt, not as 0. Code 303 expects 3,
    // code 301 expects nothing. The second branch spells out the optional type because nullopt and
    // a plain int have no common type for the conditional.
    EXPECT_EQ(info->Step, f[5].empty() ? std::nullopt : std::optional<int>(std::stoi(f[5])));
  }
}

// Probes the edges of the blocks: below zero, just after 5, just before 101, and just after 105
// and 512. A lookup that picks the nearest entry or treats a block as a continuous range would
// fail here.
TEST(ErrorCodes, CodesOutsideTheTableHaveNoEntry) {
  // The last value is 4294967296 + 101. Cut down to 32 bits it would become 101 and find the API
  // key entry, so the lookup has to keep all 64 bits of the code.
  for (std::int64_t code : {-1LL, 6LL, 100LL, 106LL, 513LL, 999LL, 4294967397LL})
    EXPECT_FALSE(LookupError(code).has_value()) << code;
  // The texts are UTF-8 as written.
  EXPECT_EQ(LookupError(2)->Message, "Ben\xc3\xb6tigtes Recht nicht vorhanden.");
}

}  // namespace
}  // namespace orvo::t2med
