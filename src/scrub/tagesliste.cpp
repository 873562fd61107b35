/*
 * Rewrites a day-list CSV cell by cell according to the kind of its column. The reader checks the
 * encoding, takes the header and gives each column a kind from its normalised name; header, kinds
 * and the cells of a record share one index. The scrub writes each record by these kinds, then has
 * its own output read back through the same reader and tables. A finding there discards the whole
 * result, so a caller gets either a checked copy with all columns in place or an error.
 */
#include "scrub/tagesliste.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/utf8.h"
#include "scrub/csv.h"
#include "scrub/text.h"

namespace orvo::scrub {

// Entries have to be in the form normalisiereSpalte produces, because they are compared with
// normalised headers; one with a capital, an umlaut or a blank would not match. A name added here
// lets its cells through unchanged, and the output check does not look into them either.
const std::array<std::string_view, 32> kErlaubteSpalten = {"datum",
                                                           "geschlecht",
                                                           "arztrolle",
                                                           "arztrollekuerzel",
                                                           "arztrollelanr",
                                                           "behandlungsort",
                                                           "behandlungsortkuerzel",
                                                           "fallart",
                                                           "scheinart",
                                                           "scheinartid",
                                                           "scheinuntergruppe",
                                                           "scheinuntergruppeid",
                                                           "versichertenart",
                                                           "versichertenartid",
                                                           "ik",
                                                           "ueberweiserlanr",
                                                           "ueberweiserbsnr",
                                                           "besonderepersonengruppe",
                                                           "besonderepersonengruppeid",
                                                           "dmpkennzeichnung",
                                                           "dmpkennzeichnungid",
                                                           "fachinformationstyp",
                                                           "fachinformationstypid",
                                                           "titel",
                                                           "inhalt",
                                                           "diagnoseicd",
                                                           "diagnosetyp",
                                                           "diagnosetypid",
                                                           "leistungsziffer",
                                                           "leistungszusaetze",
                                                           "vermittlungsart",
                                                           "tagderterminvermittlung"};

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The kind of a column steers both the writing of its cells and the later check of the output, so
// a new kind needs a branch in both switches.
enum class SpaltenArt { Patientennummer, Geburtsdatum, Persoenlich, Erlaubt, Unbekannt };

// Expects a normalised name. The personal names are tested before the allowed ones, so a name in
// both tables counts as personal, and whatever matches nothing ends as Unbekannt and is emptied
// like a personal column.
SpaltenArt spaltenArtVon(std::string_view name) {
  static const std::unordered_set<std::string_view> kPersoenlich = {"name",
                                                                    "vorname",
                                                                    "strasse",
                                                                    "hausnummer",
                                                                    "zusatz",
                                                                    "plz",
                                                                    "ort",
                                                                    "laendercode",
                                                                    "hinweis",
                                                                    "versichertennummer",
                                                                    "versicherungsschutzende"};
  static const std::unordered_set<std::string_view> kErlaubt(kErlaubteSpalten.begin(),
                                                             kErlaubteSpalten.end());
  if (name == "patientennummer") return SpaltenArt::Patientennummer;
  if (name == "geburtsdatum") return SpaltenArt::Geburtsdatum;
  if (kPersoenlich.contains(name)) return SpaltenArt::Persoenlich;
  if (kErlaubt.contains(name)) return SpaltenArt::Erlaubt;
  return SpaltenArt::Unbekannt;
}

// IstTagesliste does not ask for "datum", so a file can be recognised as a day list and still be
// refused by the scrub for lacking this column.
constexpr std::array<std::string_view, 3> kPflichtspalten = {"patientennummer", "datum",
                                                             "fachinformationstyp"};

// ScrubTagesliste writes a mark of its own before the header; one left in the first header cell
// would stand in the output twice and in the report's column name.
std::string_view OhneBOM(std::string_view bytes) {
  if (bytes.starts_with(kBOM)) bytes.remove_prefix(kBOM.size());
  return bytes;
}

// Reads a day list: UTF-8 check, header, then one record at a time with the
// header's number of fields.
class TageslisteLeser {
 public:
  // The only way to get a reader, so Kopf and Arten are filled before the first Next. A file
  // without a header record is refused as empty; one with a header and no records opens normally.
  static Result<TageslisteLeser> Open(std::string_view bytes) {
    if (!utf8::IsValid(bytes)) {
      return Fail(ErrorCode::InvalidArgument,
                  "Die Datei ist nicht UTF-8 — ist es eine T2med-Tagesliste (CSV)?");
    }
    TageslisteLeser leser(OhneBOM(bytes));
    if (!leser.reader_.Read(leser.kopf_)) {
      return Fail(ErrorCode::InvalidArgument, "Die Datei ist leer.");
    }
    // One kind per header cell, in the same order. Duplicate headers each get their own entry.
    for (const auto& h : leser.kopf_) leser.arten_.push_back(spaltenArtVon(normalisiereSpalte(h)));
    return leser;
  }

  const std::vector<std::string>& Kopf() const { return kopf_; }
  const std::vector<SpaltenArt>& Arten() const { return arten_; }

  // The next record; false at the end. The cells stay valid until the next call.
  Result<bool> Next(std::vector<std::string_view>& record) {
    // End of input is the value false, a broken record is an error, so callers test the Result
    // first and its value second. The field count is compared here because callers index Arten
    // with the cell position; a longer record would run past its end. Numbering starts at 1 below
    // the header.
    if (!reader_.Read(record)) return false;
    ++nr_;
    if (record.size() != kopf_.size()) {
      return Fail(ErrorCode::InvalidArgument,
                  fmt::format("Struktur: Datensatz {} hat {} statt {} Felder", nr_, record.size(),
                              kopf_.size()));
    }
    return true;
  }

 private:
  explicit TageslisteLeser(std::string_view body) : reader_(body) {}

  CsvReader reader_;
  std::vector<std::string> kopf_;
  std::vector<SpaltenArt> arten_;
  std::int64_t nr_ = 0;
};

// Looks at length and prefix alone: "01.01.1957" passes, "17.03.1957" does not.
bool IstReduziert(std::string_view s) {
  return s.size() == 10 && s.starts_with("01.01.");
}

// "01.01." and the year of a valid date DD.MM.YYYY; nothing for any other text.
std::optional<std::string> reduziereGeburtsdatumTagesliste(std::string_view s) {
  // The length is tested first, so the fixed positions exist, and the digits before ZiffernWert,
  // which checks nothing itself. "17.03.1957" becomes "01.01.1957"; "7.3.1957" is too short and
  // "29.02.1957" is no leap day, so both give nothing.
  if (s.size() != 10 || s[2] != '.' || s[5] != '.') return std::nullopt;
  std::string_view tag = s.substr(0, 2), monat = s.substr(3, 2), jahr = s.substr(6, 4);
  if (!istZiffern(tag) || !istZiffern(monat) || !istZiffern(jahr)) return std::nullopt;
  if (!gueltigesDatum(ZiffernWert(jahr), ZiffernWert(monat), ZiffernWert(tag))) {
    return std::nullopt;
  }
  return std::string("01.01.").append(jahr);
}

// Everything in a written day list that must not leave the machine.
std::vector<std::string> pruefeTageslisteAusgabe(std::string_view output) {
  // An empty list means that the output could be read to its end and nothing was found. The
  // findings name record and column but leave out the cell's content, since they end up in an
  // error message.
  auto leser = TageslisteLeser::Open(output);
  if (!leser) return {"Ausgabe nicht lesbar: " + leser.error().message};
  std::vector<std::string> found;
  std::vector<std::string_view> record;
  for (std::int64_t nr = 1;; ++nr) {
    auto more = leser->Next(record);
    // A read error replaces the findings gathered so far, as the rest of the output can no longer
    // be judged.
    if (!more) return {"Ausgabe nicht lesbar: " + more.error().message};
    if (!*more) break;
    for (std::size_t i = 0; i < record.size(); ++i) {
      std::string_view cell = record[i];
      // An empty cell satisfies the rule of every kind, including patient number and date of
      // birth.
      if (cell.empty()) continue;
      switch (leser->Arten()[i]) {
        case SpaltenArt::Persoenlich:
        case SpaltenArt::Unbekannt:
          found.push_back(fmt::format("Datensatz {}, Spalte {} gefuellt", nr, leser->Kopf()[i]));
          break;
        case SpaltenArt::Patientennummer:
          if (!cell.starts_with('P')) {
            found.push_back(fmt::format("Datensatz {}, Patientennummer ohne Pseudonym", nr));
          }
          break;
        case SpaltenArt::Geburtsdatum:
          if (!IstReduziert(cell)) {
            found.push_back(fmt::format("Datensatz {}, Geburtsdatum nicht reduziert", nr));
          }
          break;
        case SpaltenArt::Erlaubt:
          break;
      }
    }
  }
  return found;
}

}  // namespace

// Works by code point, so differently written headers meet in one name: "Straße" gives "strasse"
// and "Länder-Code" gives "laendercode". Letters outside the cases below vanish, which turns
// "Café" into "caf".
std::string normalisiereSpalte(std::string_view h) {
  if (h.starts_with(kBOM)) h.remove_prefix(kBOM.size());
  std::string out;
  out.reserve(h.size());
  while (!h.empty()) {
    char32_t cp = 0;
    std::size_t n = utf8::Decode(h, cp);
    // The step of one byte keeps the loop moving when nothing could be decoded. This matters for
    // IstTagesliste, which normalises headers without a prior UTF-8 check.
    h.remove_prefix(n > 0 ? n : 1);  // an invalid byte is dropped like any other character
    if (n == 0) continue;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out += static_cast<char>(cp);
      continue;
    }
    // The few characters whose lower case is a letter kept or spelled out.
    switch (cp) {
      case 0xC4:
      case 0xE4:
        out += "ae";
        break;  // Ä ä
      case 0xD6:
      case 0xF6:
        out += "oe";
        break;  // Ö ö
      case 0xDC:
      case 0xFC:
        out += "ue";
        break;  // Ü ü
      case 0xDF:
      case 0x1E9E:
        out += "ss";
        break;  // ß ẞ
      case 0x130:
        out += 'i';
        break;  // İ
      case 0x212A:
        out += 'k';
        break;  // Kelvin sign
      default:
        break;
    }
  }
  return out;
}

// Reads no further than the header record, so broken records below it do not change the answer.
bool IstTagesliste(std::string_view bytes) {
  CsvReader reader(OhneBOM(bytes));
  std::vector<std::string> kopf;
  if (!reader.Read(kopf)) return false;
  bool nummer = false, typ = false;
  for (const auto& h : kopf) {
    std::string n = normalisiereSpalte(h);
    nummer = nummer || n == "patientennummer";
    typ = typ || n == "fachinformationstyp";
  }
  return nummer && typ;
}

Result<TageslisteResult> ScrubTagesliste(std::string_view bytes) {
  auto leser = TageslisteLeser::Open(bytes);
  if (!leser) return std::unexpected(leser.error());
  const auto& kopf = leser->Kopf();
  const auto& arten = leser->Arten();

  // All missing columns are collected, so that the error can name them together.
  std::vector<std::string> fehlend;
  for (std::string_view pflicht : kPflichtspalten) {
    bool da = false;
    for (const auto& h : kopf) da = da || normalisiereSpalte(h) == pflicht;
    if (!da) fehlend.emplace_back(pflicht);
  }

  TageslisteReport r;
  r.Spalten = static_cast<std::int64_t>(kopf.size());
  // Counted by column position; columns with the same header text are added up only when the
  // report is filled.
  std::vector<std::int64_t> geleert(kopf.size(), 0);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8 + 16);
  out += kBOM;
  // The header goes out with its original texts, also for columns whose cells are emptied. The
  // check at the end depends on this, as it derives the kinds from the written header.
  AppendCsvRecord(out, kopf);

  std::vector<std::string_view> record;
  // Lives outside the record loop because cell becomes a view into it and is read after the switch
  // has been left.
  std::string pseudonym;
  for (;;) {
    // Every record is read, so that a broken one is reported before a
    // missing column.
    auto more = leser->Next(record);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    ++r.Datensaetze;
    if (!fehlend.empty()) continue;
    // Each cell is written as soon as its rule has run, straight into room
    // made for the record at its longest: every cell quoted with all its
    // bytes doubled, one byte more for a pseudonym, and the separators.
    std::size_t platz = 2;
    // The initial 2 is for CR LF, and each cell adds one separator, one more than is written.
    // Trimming only shortens a cell, and a reduced date has the 10 bytes of the date it replaces,
    // so neither exceeds this room.
    for (std::string_view cell : record) platz += CsvFieldRoom(cell.size() + 1) + 1;
    const std::size_t used = out.size();
    // The bytes before used are kept, but the buffer may have moved, so the write position is
    // taken from buf anew. The returned length cuts off the room that was not needed.
    out.resize_and_overwrite(used + platz, [&](char* buf, std::size_t) {
      char* w = buf + used;
      for (std::size_t i = 0; i < record.size(); ++i) {
        // Written before the cell's rule runs, so a branch that leaves by continue still yields an
        // empty cell in its place. Number 4711, a filled name and 17.03.1957 become P4711, nothing
        // and 01.01.1957, still three fields.
        if (i > 0) *w++ = ';';
        std::string_view cell = record[i];
        switch (arten[i]) {
          case SpaltenArt::Patientennummer:
            // Trimmed first, so that a blank does not hide a P already there: " 4711" becomes
            // "P4711", while " P4711" only loses its blank and is not counted. A second scrub
            // therefore adds no second P.
            cell = utf8::TrimSpace(cell);
            if (!cell.empty() && cell.front() != 'P') {
              pseudonym.assign(1, 'P').append(cell);
              cell = pseudonym;
              ++r.Pseudonymisiert;
            }
            break;
          case SpaltenArt::Geburtsdatum:
            cell = utf8::TrimSpace(cell);
            if (cell.empty()) continue;
            if (auto jahr = reduziereGeburtsdatumTagesliste(cell)) {
              // A date already on 1 January is written as well but not counted, since nothing was
              // reduced.
              if (*jahr != cell) ++r.GeburtsjahrReduziert;
              w = WriteCsvField(w, *jahr);
            } else {
              // A filled cell that is no valid date, such as "31.02.1957", is left empty and shows
              // up only in this counter.
              ++r.GeburtsdatumGeleert;
            }
            continue;
          case SpaltenArt::Persoenlich:
          case SpaltenArt::Unbekannt:
            // There is no trimming here, so a cell holding just blanks counts as filled.
            if (!cell.empty()) ++geleert[i];
            continue;
          case SpaltenArt::Erlaubt:
            break;
        }
        w = WriteCsvField(w, cell);
      }
      *w++ = '\r';
      *w++ = '\n';
      return static_cast<std::size_t>(w - buf);
    });
  }
  if (!fehlend.empty()) {
    std::string liste;
    for (const auto& f : fehlend) liste += (liste.empty() ? "" : ", ") + f;
    return Fail(ErrorCode::InvalidArgument,
                fmt::format("Keine T2med-Tagesliste: Pflichtspalte(n) fehlen: {}. Die Rohdatei "
                            "bleibt erhalten.",
                            liste));
  }
  // A personal column is listed only if a cell was emptied, an unknown one also with 0. Adding
  // instead of assigning merges equal headers: two columns "Ort" with 3 and 4 cells give 7.
  for (std::size_t i = 0; i < kopf.size(); ++i) {
    if (arten[i] == SpaltenArt::Persoenlich && geleert[i] > 0) r.PiiSpalten[kopf[i]] += geleert[i];
    if (arten[i] == SpaltenArt::Unbekannt) r.UnbekannteSpalten[kopf[i]] += geleert[i];
  }
  // Runs on the finished bytes, so it also covers the quoting and the separators. The error
  // carries the number of findings and the text of the first.
  if (auto befund = pruefeTageslisteAusgabe(out); !befund.empty()) {
    return Fail(ErrorCode::InvalidArgument,
                fmt::format("{} PII-Verstoss/Verstoesse in der Ausgabe (erster: {}). Rohdatei "
                            "bleibt erhalten.",
                            befund.size(), befund.front()));
  }
  return TageslisteResult{std::move(out), std::move(r)};
}

// Reduced dates and pseudonymised numbers are left out, because those cells still have content.
// With 2 unreadable dates and 3 cells of one personal column the sum is 5.
std::int64_t TageslisteReport::GeleerteZellen() const {
  std::int64_t n = GeburtsdatumGeleert;
  for (const auto& [_, k] : PiiSpalten) n += k;
  for (const auto& [_, k] : UnbekannteSpalten) n += k;
  return n;
}

std::string TageslisteReport::Text(std::string_view quelldatei) const {
  std::string out = fmt::format(
      "Tagesliste-Scrubber — Spalten-Inventur (PII-frei: nur Spaltennamen und Anzahlen)\n"
      "Quelldatei: {}\n"
      "\n"
      "Datensaetze: {}   Spalten: {}\n"
      "Patientennummer pseudonymisiert: {}\n"
      "Geburtsdatum auf Jahr reduziert: {}   nicht deutbar, geleert: {}\n"
      "\n"
      "--- PII-Spalten (Inhalt geleert, gefuellte Zellen) ---\n",
      quelldatei, Datensaetze, Spalten, Pseudonymisiert, GeburtsjahrReduziert, GeburtsdatumGeleert);
  AppendZaehlerZeilen(out, "", PiiSpalten, [](const std::string&) { return ""; });
  out += "\n--- Unbekannte Spalten (Default-Deny, Inhalt geleert) ---\n";
  // The mark goes to every unknown column, so one without filled cells reads "0x  ENTFERNT".
  AppendZaehlerZeilen(out, "", UnbekannteSpalten, [](const std::string&) { return "  ENTFERNT"; });
  return out;
}

std::string TageslisteReport::Kurzfassung() const {
  std::string s = fmt::format(
      "Tagesliste: {} Datensaetze, {} Zellen geleert, {} pseudonymisiert, {} Geburtsjahr reduziert",
      Datensaetze, GeleerteZellen(), Pseudonymisiert, GeburtsjahrReduziert);
  if (!UnbekannteSpalten.empty()) {
    // Counts distinct header texts, not cells, and can thus be above 0 when no cell was emptied.
    s += fmt::format(", {} unbekannte Spalte(n)", UnbekannteSpalten.size());
  }
  return s;
}

}  // namespace orvo::scrub
