/*
 * Translates the numeric status codes of T2med into German texts that can be shown to practice
 * staff, with a hint and, where it applies, a setup step. The data is one constant table sorted by
 * code, and the sort order is checked while compiling. LookupError finds a single code in it by
 * binary search and returns a copy of the row, while ErrorTable exposes the whole table in the
 * same order. Nothing here changes at run time, so both can be called from several threads without
 * a lock.
 */
#include "t2med/error_codes.h"

#include <algorithm>
#include <array>

namespace orvo::t2med {

namespace {

// After the code, a row holds "ok", "warning" or "error", a short title, the full message, a hint
// and an optional step number. Rows with an empty hint carry no step either. Where a hint names a
// step, the number must agree with it: 303 speaks of "Schritt 3" and holds 3. Titles are not
// unique, since 511, 601 and 802 share "Patient nicht gefunden", so only the code identifies a
// row. Adding a row also means raising the array size, because an initializer with more rows than
// the size does not compile.
constexpr std::array<ErrorInfo, 51> kTable{{
    {0, "ok", "OK", "OK, kein Fehler und keine Warnung aufgetreten.", "", std::nullopt},
    {1, "error", "Kein Ergebnis", "Kein Ergebnis.", "", std::nullopt},
    {2, "error", "Recht fehlt", "Benötigtes Recht nicht vorhanden.", "", std::nullopt},
    {3, "error", "Ausnahmefehler", "Ausnahmefehler.", "", std::nullopt},
    {4, "error", "Konkurrierender Zugriff (DB)", "Konkurrierender Zugriff Datenbank.", "",
     std::nullopt},
    {5, "error", "Konkurrierender Zugriff (API)", "Konkurrierender Zugriff API.", "", std::nullopt},
    {101, "error", "API-Key ungültig", "Der übergebene API-Key ist nicht gültig.",
     "Bitte prüfe den API-Key (Tippfehler, Leerzeichen, falscher Mandant/Server).", 1},
    {102, "error", "Benutzer ungültig", "Der übergebene Benutzer ist nicht gültig.",
     "Bitte prüfe Benutzername und Passwort und ob der Benutzer in T2Med existiert/aktiv ist.", 1},
    {103, "error", "Station ungültig", "Die übergebene Station ist nicht gültig.",
     "Bitte prüfe den Stationsnamen. Eventuell ist der Name nicht erlaubt, existiert bereits oder "
     "muss exakt einem T2Med-Setup entsprechen.",
     1},
    {104, "error", "Arztrolle ungültig", "Die übergebene Arztrolle ist nicht gültig.",
     "Bitte wähle eine gültige Arztrolle in Schritt 2 und lade ggf. die Struktur neu.", 2},
    {105, "error", "Behandlungsort ungültig", "Der übergebene Behandlungsort ist nicht gültig.",
     "Bitte wähle einen gültigen Behandlungsort in Schritt 2 und lade ggf. die Struktur neu.", 2},
    {201, "error", "Station nicht angelegt", "Die Station konnte nicht angelegt werden.",
     "Bitte prüfe in T2Med, ob die Station bereits existiert oder ob ein Konflikt vorliegt.", 1},
    {202, "error", "Stationsname ungültig", "Der übergebene Stationsname ist nicht gültig.",
     "Bitte einen anderen Stationsnamen verwenden (Sonderzeichen/Länge prüfen).", 1},
    {203, "error", "Versionen nicht ermittelbar",
     "Die APS-Version oder API-Versionen konnten nicht ermittelt werden.",
     "Bitte prüfe, ob T2Med erreichbar ist und die API-Version unterstützt wird.", 1},
    {204, "error", "Lizenz-ID nicht ermittelbar", "Die Lizenz-Id konnten nicht ermittelt werden.",
     "Bitte die T2Med-Lizenz prüfen.", 1},
    {301, "error", "Kein angemeldeter Benutzer",
     "Es konnte kein angemeldeter Benutzer ermittelt werden.",
     "Bitte sicherstellen, dass in T2Med ein Benutzer angemeldet ist.", std::nullopt},
    {302, "error", "Praxisstruktur nicht ermittelbar",
     "Die Praxisstruktur konnte nicht ermittelt werden.",
     "Bitte Verbindung prüfen und Struktur erneut laden.", 2},
    {303, "error", "Kartenterminals nicht ermittelbar",
     "Die Liste der Kartenterminals konnte nicht ermittelt werden.",
     "Bitte Verbindung prüfen und Terminals in Schritt 3 erneut laden.", 3},
    {401, "error", "Terminal-Id ungültig", "Die übergebene Terminal-Id ist nicht gültig.",
     "Bitte das Terminal in Schritt 3 erneut auswählen.", 3},
    {402, "error", "Sitzung-Handle ungültig", "Das übergebene Sitzung-Handle ist nicht gültig.",
     "Bitte Vorgang neu starten.", std::nullopt},
    {403, "error", "Wartebereich-Id ungültig", "Die übergebene Wartebereich-Id ist nicht gültig.",
     "Bitte einen gültigen Wartebereich in Schritt 4 auswählen.", 4},
    {404, "error", "Kürzel ungültig", "Das übergebene Kürzel ist nicht gültig.", "", std::nullopt},
    {405, "error", "Inhalt ungültig", "Der übergebene Inhalt ist nicht gültig.", "", std::nullopt},
    {406, "error", "Empfänger-Station-Id ungültig",
     "Die übergebene Empfänger-Station-Id ist nicht gültig.", "", std::nullopt},
    {501, "error", "Karte anfordern fehlgeschlagen",
     "Es ist ein Fehler beim Karte anfordern aufgetreten.",
     "Bitte prüfen Sie den Kartenleser und versuchen Sie es erneut.", std::nullopt},
    {502, "error", "Karte einlesen fehlgeschlagen",
     "Es ist ein Fehler beim Karte einlesen aufgetreten.",
     "Bitte Karte erneut einstecken und die Hinweise am Gerät beachten.", std::nullopt},
    {503, "error", "Karte nicht erkannt", "Die Karte konnte nicht ermittelt werden.",
     "Bitte Karte richtig einstecken (Chip) und erneut versuchen.", std::nullopt},
    {504, "error", "Karte auswerfen fehlgeschlagen",
     "Es ist ein Fehler beim Karte auswerfen aufgetreten.",
     "Bitte Karte manuell entnehmen, falls möglich, oder Personal informieren.", std::nullopt},
    {505, "error", "Karte noch nicht eingelesen", "Die Karte wurde noch nicht eingelesen.",
     "Bitte Karte einstecken und warten, bis der Vorgang abgeschlossen ist.", std::nullopt},
    {506, "error", "Karte verarbeiten fehlgeschlagen",
     "Es ist ein Fehler beim Karte verarbeiten aufgetreten.",
     "Bitte erneut versuchen. Falls der Fehler bleibt, Personal informieren.", std::nullopt},
    {507, "error", "Karte ungültig",
     "Es ist ein Fehler beim Karte verarbeiten mit der Karte (abgelaufen, veraltet, keine eGK bei "
     "Primär- oder Ersatzkasse) aufgetreten.",
     "Bitte eine gültige eGK verwenden oder Personal informieren.", std::nullopt},
    {508, "error", "Kostenträger problematisch",
     "Es ist ein Fehler beim Karte verarbeiten mit dem Kostenträger (Gültigkeit, Fusion, "
     "aufgelöst) aufgetreten.",
     "Bitte Personal informieren (Kostenträger-/Kasseninfo prüfen).", std::nullopt},
    {509, "error", "Kontext ungültig",
     "Es ist ein Fehler beim Karte verarbeiten mit dem Kontext (Arztrolle, Behandlungsort, "
     "KV-Abrechnungsgruppe) aufgetreten.",
     "Bitte Setup prüfen (Arztrolle/Behandlungsort) oder Personal informieren.", std::nullopt},
    {510, "error", "Patientendaten unklar",
     "Es ist ein Fehler beim Karte verarbeiten mit dem Patienten (nicht eindeutig bestimmbar, "
     "Stammdatenänderung, Kassenwechsel) aufgetreten.",
     "Bitte Personal informieren (Patient muss ggf. manuell zugeordnet werden).", std::nullopt},
    {511, "error", "Patient nicht gefunden", "Der Patient konnte nicht ermittelt werden.",
     "Bitte Personal informieren oder Karte erneut einlesen.", std::nullopt},
    {512, "warning", "Hinweis", "Die Karte wurde bereits verarbeitet.",
     "Sie können fortfahren. Falls Daten fehlen: erneut einlesen oder Personal informieren.",
     std::nullopt},
    {601, "error", "Patient nicht gefunden", "Der Patient konnte nicht ermittelt werden.",
     "Bitte Personal informieren oder Karte erneut einlesen.", std::nullopt},
    {602, "error", "Wartebereich nicht ermittelbar",
     "Der Wartebereich konnte nicht ermittelt werden.",
     "Bitte den Wartebereich in Schritt 4 erneut auswählen.", 4},
    {603, "error", "Eintrag fehlgeschlagen",
     "Der Patient konnte nicht in den Wartebereich eingetragen werden.",
     "Bitte Personal informieren oder erneut versuchen.", std::nullopt},
    {604, "warning", "Bereits eingetragen", "Der Patient ist bereits im Wartebereich eingetragen.",
     "Kein erneutes Eintragen nötig.", std::nullopt},
    {701, "error", "Sitzung nicht gefunden",
     "Zu dem übergebenen Sitzung-Handle wurde keine Sitzung gefunden.",
     "Bitte Vorgang neu starten.", std::nullopt},
    {702, "error", "Station passt nicht",
     "Die übergebene Station-Id passt nicht zu der Station der Sitzung.", "", std::nullopt},
    {703, "error", "Benutzer passt nicht",
     "Der übergebene Benutzer passt nicht zu dem Benutzer der Sitzung.", "", std::nullopt},
    {704, "error", "Arztrolle passt nicht",
     "Die übergebene Arztrolle-Id passt nicht zu der Arztrolle der Sitzung.", "", std::nullopt},
    {705, "error", "Behandlungsort passt nicht",
     "Die übergebene Behandlungsort-Id passt nicht zu dem Behandlungsort der Sitzung.", "",
     std::nullopt},
    {801, "error", "Kürzel reserviert",
     "Das übergebene Kürzel ist reserviert und darf nicht verwendet werden.", "", std::nullopt},
    {802, "error", "Patient nicht gefunden", "Der Patient konnte nicht ermittelt werden.", "",
     std::nullopt},
    {803, "error", "Arztrolle nicht ermittelbar", "Die Arztrolle konnte nicht ermittelt werden.",
     "", std::nullopt},
    {804, "error", "Behandlungsort nicht ermittelbar",
     "Der Behandlungsort konnte nicht ermittelt werden.", "", std::nullopt},
    {805, "error", "eAkte-Eintrag fehlgeschlagen",
     "Es ist ein Fehler beim Erstellen und Speichern des eAkte Texteintrags aufgetreten.", "",
     std::nullopt},
    {901, "error", "Empfängerstation nicht ermittelbar",
     "Die Empfängerstation konnte nicht ermittelt werden.", "", std::nullopt},
}};

// The binary search in LookupError gives right answers only on ascending codes, so a row in the
// wrong place, such as 512 before 511, stops the build instead of making some codes impossible to
// find. Equal neighbours still count as sorted: a code entered twice would pass this check, and
// LookupError would return the first of the two rows. A new code must therefore be compared with
// its neighbours by hand.
static_assert(std::ranges::is_sorted(kTable, {}, &ErrorInfo::Code));

}  // namespace

// Gives nullopt for a code the table does not know, so a caller needs its own text for that case.
// Code 0 is a known row with "ok", which means that a found entry alone is no sign of an error;
// the row's second value has to be looked at, and for 512 and 604 it is "warning".
std::optional<ErrorInfo> LookupError(std::int64_t code) {
  // The comparison runs in 64 bits, so a large code is not cut down before the search: 4294967808,
  // which is 2^32 + 512, does not turn into 512 but runs past the last row.
  auto it = std::ranges::lower_bound(
      kTable, code, {}, [](const ErrorInfo& e) { return static_cast<std::int64_t>(e.Code); });
  // lower_bound stops at the first row whose code is not smaller, which need not be a match. For 6
  // it stops at 101 and for -1 at 0, and the second test rejects both; for 999 it reaches the end,
  // which must be tested first because end() may not be dereferenced.
  if (it == kTable.end() || it->Code != code) return std::nullopt;
  return *it;
}

// The span refers to the table itself and copies nothing. The table has static storage, so the
// span stays valid for the whole run of the program, and its rows come in ascending order of code.
std::span<const ErrorInfo> ErrorTable() {
  return kTable;
}

}  // namespace orvo::t2med
