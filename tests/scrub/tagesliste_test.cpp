/*
 * Feeds small semicolon-separated day lists, written as string literals, to the scrubber and
 * compares the cleaned output, the report counters and the German messages byte for byte. Umlauts
 * and other special characters appear as raw byte escapes, so the encoding under test does not
 * depend on how the source is saved. The later tests drive the CSV reader and writer directly,
 * since the scrubber's results depend on how fields are split and quoted. A change to any message,
 * column class or quoting rule shows up here as a changed literal.
 */
#include "scrub/tagesliste.h"

#include <gtest/gtest.h>

#include "scrub/csv.h"

namespace orvo::scrub {
namespace {

// Expected at the start of every scrubbed output, whether or not the input had one; a leading one
// in the input must not become part of the first column name.
const std::string kBOM = "\xEF\xBB\xBF";
// The three mandatory columns. Tests append further columns to this string, so it carries neither
// a trailing separator nor a line end.
const std::string kKopf = "Patientennummer;Datum;Fachinformationstyp";

// Returns the message of a run that must fail. If the run succeeds instead, the expectation here
// records it and the empty result makes the caller's comparison fail as well, without reading an
// error that does not exist.
std::string Fehler(std::string_view input) {
  auto r = ScrubTagesliste(input);
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().message;
}

TEST(Tagesliste, ScrubsTheTypicalExport) {
  auto r = ScrubTagesliste(
      "Patientennummer;Datum;Fachinformationstyp;Name;Geburtsdatum;Bemerkung\r\n"
      "12345;01.03.2025;Diagnose;Muster;15.06.1980;frei\r\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->output,
            kBOM +
                "Patientennummer;Datum;Fachinformationstyp;Name;Geburtsdatum;Bemerkung\r\n"
                "P12345;01.03.2025;Diagnose;;01.01.1980;\r\n");
  const TageslisteReport& rep = r->report;
  EXPECT_EQ(rep.Datensaetze, 1);
  EXPECT_EQ(rep.Spalten, 6);
  // Name and Bemerkung, one filled cell each. The birth date was replaced by the first of January
  // of its year, not emptied, so it has its own counter and is not part of this sum.
  EXPECT_EQ(rep.GeleerteZellen(), 2);
  EXPECT_EQ(rep.Text("tag.csv"),
            "Tagesliste-Scrubber — Spalten-Inventur (PII-frei: nur Spaltennamen und Anzahlen)\n"
            "Quelldatei: tag.csv\n"
            "\n"
            "Datensaetze: 1   Spalten: 6\n"
            "Patientennummer pseudonymisiert: 1\n"
            "Geburtsdatum auf Jahr reduziert: 1   nicht deutbar, geleert: 0\n"
            "\n"
            "--- PII-Spalten (Inhalt geleert, gefuellte Zellen) ---\n"
            "  Name  1x\n"
            "\n"
            "--- Unbekannte Spalten (Default-Deny, Inhalt geleert) ---\n"
            "  Bemerkung  1x  ENTFERNT\n");
  EXPECT_EQ(rep.Kurzfassung(),
            "Tagesliste: 1 Datensaetze, 2 Zellen geleert, 1 pseudonymisiert, 1 Geburtsjahr "
            "reduziert, 1 unbekannte Spalte(n)");
}

// Covers trimming, the P prefix and the birth date rules in one run, so the counters below are
// sums over the whole table. A number counts as already pseudonymised only with a capital P: P777
// stays, while p5 becomes Pp5. Dates must be real days written as DD.MM.YYYY: 29.02.2000 passes,
// but 29.02.1900 does not, because 1900 was no leap year.
TEST(Tagesliste, PatientNumbersAndBirthDates) {
  struct Case {
    std::string nummer, datum;
    std::string outNummer, outDatum;
  } cases[] = {
      {" P777 ", "01.01.1980", "P777", "01.01.1980"},
      {"", "", "", ""},
      {"\xC2\xA0"
       "42\t",
       " 15.06.1980 ", "P42", "01.01.1980"},
      {"p5", "29.02.2000", "Pp5", "01.01.2000"},
      {"1", "31.02.1980", "P1", ""},
      {"2", "1980-06-15", "P2", ""},
      {"3", "15.6.1980", "P3", ""},
      {"4", "29.02.1900", "P4", ""},
      {"5", "01.01.1899", "P5", ""},
      {"6", "   ", "P6", ""},
  };
  // The input uses bare LF and the expected text CR LF, so this also pins down that line ends are
  // unified on output.
  std::string in = "Patientennummer;Datum;Fachinformationstyp;Geburtsdatum\n";
  std::string want = kBOM + "Patientennummer;Datum;Fachinformationstyp;Geburtsdatum\r\n";
  for (const auto& c : cases) {
    in += "\"" + c.nummer + "\";d;t;\"" + c.datum + "\"\n";
    want += c.outNummer + ";d;t;" + c.outDatum + "\r\n";
  }
  auto r = ScrubTagesliste(in);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->output, want);
  // Ten rows less P777, which keeps its value, and the empty number, which stays empty.
  EXPECT_EQ(r->report.Pseudonymisiert, 8);
  EXPECT_EQ(r->report.GeburtsjahrReduziert, 2);  // 01.01.1980 was already reduced
  // The five filled but rejected dates, from 31.02.1980 to 01.01.1899. The empty cell and the one
  // of three blanks come out empty too but are not counted, as they held nothing after trimming.
  EXPECT_EQ(r->report.GeburtsdatumGeleert, 5);
  EXPECT_EQ(r->report.GeleerteZellen(), 5);
}

TEST(Tagesliste, AcceptsOnlyUTF8) {
  const std::string header = kKopf + ";Name\r\n";
  EXPECT_EQ(Fehler(header + "1;d;t;M\xFCller\r\n"),
            "Die Datei ist nicht UTF-8 — ist es eine T2med-Tagesliste (CSV)?");
  EXPECT_TRUE(ScrubTagesliste(header + "1;d;t;Mueller\r\n").has_value());
  EXPECT_TRUE(ScrubTagesliste(header + "1;d;t;M\xC3\xBCller\r\n").has_value());
  // Overlong forms and encoded surrogates are no UTF-8 either.
  EXPECT_FALSE(ScrubTagesliste(header + "1;d;t;\xC0\xAF\r\n").has_value());
  EXPECT_FALSE(ScrubTagesliste(header + "1;d;t;\xED\xA0\x80\r\n").has_value());
}

// Recognition is looser than scrubbing: it asks for the patient number and Fachinformationstyp
// columns but not for Datum. A file can therefore be recognised here and still be refused by
// ScrubTagesliste, as the first missing-column message below shows.
TEST(Tagesliste, RecognisesTheHeader) {
  EXPECT_TRUE(IstTagesliste("patientennummer;fachinformationstyp\n"));
  EXPECT_TRUE(IstTagesliste(kBOM + "\"Patienten Nummer\";X;FACHINFORMATIONSTYP\r\n1;2;3\r\n"));
  // No UTF-8 check here: the header decides.
  EXPECT_TRUE(IstTagesliste("Patientennummer;Fachinformationstyp;Name\n1;2;M\xFCller\n"));
  EXPECT_FALSE(IstTagesliste("Patientennummer;Datum\n"));
  EXPECT_FALSE(IstTagesliste(""));
  EXPECT_FALSE(
      IstTagesliste("0138000"
                    "0101\r\n0153000123456\r\n"));

  EXPECT_EQ(
      Fehler("patientennummer;fachinformationstyp\n1;2\n"),
      "Keine T2med-Tagesliste: Pflichtspalte(n) fehlen: datum. Die Rohdatei bleibt erhalten.");
  EXPECT_EQ(Fehler("Name;Ort\n"),
            "Keine T2med-Tagesliste: Pflichtspalte(n) fehlen: patientennummer, datum, "
            "fachinformationstyp. Die Rohdatei bleibt erhalten.");
}

TEST(Tagesliste, StructureFailures) {
  EXPECT_EQ(Fehler(""), "Die Datei ist leer.");
  EXPECT_EQ(Fehler(kBOM + "\r\n\n"), "Die Datei ist leer.");
  // Record numbers in the message start after the header: the row 1;2;3 is record 1, so the row
  // with four fields is record 2.
  EXPECT_EQ(Fehler(kKopf + "\n1;2;3\n1;2;3;4\n"), "Struktur: Datensatz 2 hat 4 statt 3 Felder");
  EXPECT_EQ(Fehler(kKopf + "\n1;2\n"), "Struktur: Datensatz 1 hat 2 statt 3 Felder");
  // A broken record is reported before a missing column.
  EXPECT_EQ(Fehler("Patientennummer;X\n1\n"), "Struktur: Datensatz 1 hat 1 statt 2 Felder");
}

// One column of each kind next to the mandatory ones: personal data is emptied, while diagnosis,
// fee code and sex pass unchanged. Only cells that held something count, hence PLZ 2,
// Versicherungsschutzende 1 and Vorname 1, which make the 4 emptied cells; the empty contact
// columns add 0.
TEST(Tagesliste, ColumnsByClass) {
  auto r = ScrubTagesliste(kKopf +
                           ";Vorname;PLZ;Versicherungsschutzende;Diagnose ICD;Leistungsziffer;"
                           "Telefon;E-Mail;Geschlecht\n"
                           "1;d;t;Erika;12345;2025;I10;03000;;;w\n"
                           "2;d;t;;54321;;J06;03001;;;m\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->output, kBOM + kKopf +
                           ";Vorname;PLZ;Versicherungsschutzende;Diagnose ICD;Leistungsziffer;"
                           "Telefon;E-Mail;Geschlecht\r\n"
                           "P1;d;t;;;;I10;03000;;;w\r\nP2;d;t;;;;J06;03001;;;m\r\n");
  std::map<std::string, std::int64_t> pii = {
      {"PLZ", 2}, {"Versicherungsschutzende", 1}, {"Vorname", 1}};
  EXPECT_EQ(r->report.PiiSpalten, pii);
  // Unknown columns are listed even when every cell was empty.
  std::map<std::string, std::int64_t> unbekannt = {{"E-Mail", 0}, {"Telefon", 0}};
  EXPECT_EQ(r->report.UnbekannteSpalten, unbekannt);
  EXPECT_EQ(r->report.GeleerteZellen(), 4);
  EXPECT_EQ(r->report.Kurzfassung(),
            "Tagesliste: 2 Datensaetze, 4 Zellen geleert, 2 pseudonymisiert, 0 Geburtsjahr "
            "reduziert, 2 unbekannte Spalte(n)");
  // The unknown columns are listed in the map's key order, so E-Mail comes before Telefon although
  // the header has them the other way round.
  EXPECT_NE(r->report.Text("x").find("\n  E-Mail  0x  ENTFERNT\n  Telefon  0x  ENTFERNT\n"),
            std::string::npos);
}

// A header without records is valid input, not an empty file. Both report sections then print a
// placeholder, and the short form leaves out the clause on unknown columns altogether.
TEST(Tagesliste, ReportWithoutFindings) {
  auto r = ScrubTagesliste(kKopf + "\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, kBOM + kKopf + "\r\n");
  const std::string text = r->report.Text("leer.csv");
  EXPECT_NE(text.find("Datensaetze: 0   Spalten: 3\n"), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("--- PII-Spalten (Inhalt geleert, gefuellte Zellen) ---\n  (keine)\n\n"
                     "--- Unbekannte Spalten (Default-Deny, Inhalt geleert) ---\n  (keine)\n"));
  EXPECT_EQ(
      r->report.Kurzfassung(),
      "Tagesliste: 0 Datensaetze, 0 Zellen geleert, 0 pseudonymisiert, 0 Geburtsjahr reduziert");
}

// Header names are compared in this reduced form: lower case, umlauts and sharp s spelled out, and
// everything but ASCII letters and digits dropped. Abbreviations are not expanded, so
// Patienten-Nr. becomes patientennr and does not equal patientennummer. Other accented letters
// vanish rather than lose their accent, which turns Café into caf.
TEST(Tagesliste, NormalisesColumnNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Patientennummer", "patientennummer"},
      {"PATIENTEN NUMMER", "patientennummer"},
      {"patienten_nummer", "patientennummer"},
      {"Patienten-Nr.", "patientennr"},
      {kBOM + "Name", "name"},
      {"Stra\xC3\x9F"
       "e",
       "strasse"},
      {"STRA\xE1\xBA\x9E"
       "E",
       "strasse"},  // capital sharp s
      {"L\xC3\xA4nder-Code", "laendercode"},
      {"\xC3\x9C"
       "berweiser LANR",
       "ueberweiserlanr"},
      {"Tag der Terminvermittlung", "tagderterminvermittlung"},
      {"Caf\xC3\xA9 \xE2\x82\xAC 12", "caf12"},
      {"Name\xFF", "name"},  // an invalid byte is dropped
  };
  for (const auto& c : cases) EXPECT_EQ(normalisiereSpalte(c.in), c.out) << c.in;
}

std::vector<std::vector<std::string>> LiesAlles(std::string_view csv) {
  CsvReader reader(csv);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> rec;
  while (reader.Read(rec)) out.push_back(rec);
  return out;
}

using Records = std::vector<std::vector<std::string>>;

// Pins down what the reader tolerates. Blank lines between records are skipped, but those inside
// quotes are kept. A quote closes a field only before a separator or line end, so in "a"b;c" the
// middle one is text and the field reads a"b;c. An unclosed quote runs to the end of the data. One
// CR before the LF or at the end of the data belongs to the line end; a second one stays in the
// field.
TEST(Csv, ReadsLeniently) {
  struct Case {
    std::string in;
    Records want;
  } cases[] = {
      {"a;b\r\nc;d\n", {{"a", "b"}, {"c", "d"}}},
      {"a;b", {{"a", "b"}}},
      {"\n\r\na;;\n\n", {{"a", "", ""}}},
      {" a ; b", {{" a ", " b"}}},
      {"\"a;b\";\"x\"\"y\"", {{"a;b", "x\"y"}}},
      {"\"zwei\r\nZeilen\";x\r\n", {{"zwei\nZeilen", "x"}}},
      {"\"leer\n\nzeile\"\n", {{"leer\n\nzeile"}}},
      {"a\"b;c", {{"a\"b", "c"}}},
      {"\"a\"b;c\"\nd", {{"a\"b;c"}, {"d"}}},
      {"\"offen bis zum Ende\n", {{"offen bis zum Ende\n"}}},
      {"\"\";x", {{"", "x"}}},
      {"a\rb;c\r", {{"a\rb", "c"}}},
      {"a;b\r\r\n", {{"a", "b\r"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(LiesAlles(c.in), c.want) << c.in;
}

// The reader hands out views into the data where a field stands there as it
// is, and copies where it does not (a doubled quote, a CR LF inside quotes).
// Several copied fields in one record, long enough to make the copy storage
// grow between them, must all keep their own text.
TEST(Csv, ViewsAndCopiesGiveTheSameFields) {
  // At 300 characters per field, the three copied fields of the second case need over 900 bytes
  // together. A view left pointing at storage that has since moved would show up as wrong text.
  const std::string lang(300, 'x');
  struct Case {
    std::string in;
    Records want;
  } cases[] = {
      {"\"a\nb\";\"c\r\nd\";\"e\"\"f\"\r\n", {{"a\nb", "c\nd", "e\"f"}}},
      {"\"" + lang + "\"\"1\";\"" + lang + "\r\n2\";\"" + lang + "\"\"\"\"3\";z\n\"4\"\"\"",
       {{lang + "\"1", lang + "\n2", lang + "\"\"3", "z"}, {"4\""}}},
      {"\"a\"b\";\"\"\"\"", {{"a\"b", "\""}}},
      {"\"cr am Ende\r", {{"cr am Ende"}}},
      {"\"offen\r\n", {{"offen\n"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LiesAlles(c.in), c.want) << c.in;
    CsvReader reader(c.in);
    // The same vector is refilled by each Read, so the loop turns the views into strings before
    // asking for the next record.
    std::vector<std::string_view> views;
    Records got;
    while (reader.Read(views)) got.emplace_back(views.begin(), views.end());
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// Quotes are needed for separators, quotes, CR, LF and for leading white space, including a tab or
// a no-break space. Trailing blanks and empty fields are written bare.
TEST(Csv, WritesQuotesOnlyWhereNeeded) {
  std::vector<std::string> rec = {"",      "a",      "a;b",          "x\"y",   "z\r", "z\n",
                                  " lead", "\tlead", "\xC2\xA0nbsp", "trail ", "P1"};
  std::string out;
  AppendCsvRecord(out, rec);
  EXPECT_EQ(
      out,
      ";a;\"a;b\";\"x\"\"y\";\"z\r\";\"z\n\";\" lead\";\"\tlead\";\"\xC2\xA0nbsp\";trail ;P1\r\n");
  // Reading the output back must give the same fields. This holds for a lone CR or LF in a cell; a
  // CR LF pair inside quotes would come back as LF.
  EXPECT_EQ(LiesAlles(out), (Records{{"", "a", "a;b", "x\"y", "z\r", "z\n", " lead", "\tlead",
                                      "\xC2\xA0nbsp", "trail ", "P1"}}));
}

TEST(Tagesliste, KeepsAllowedCellsThroughQuoting) {
  // Inhalt is an allowed column, so its text survives, but the CR LF inside the cell is already LF
  // when the reader hands it on and is written that way.
  auto r = ScrubTagesliste(kKopf + ";Inhalt\n1;d;t;\"Text; mit \"\"Zitat\"\"\r\nund Umbruch\"\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->output,
            kBOM + kKopf + ";Inhalt\r\nP1;d;t;\"Text; mit \"\"Zitat\"\"\nund Umbruch\"\r\n");
}

// Cells of quotes alone come out about twice as long as they went in, a
// pseudonym one byte longer still; rows of them back to back.
TEST(Tagesliste, WritesCellsThatGrowWhenQuoted) {
  // The first cell takes 6 bytes here and holds two quotes. With the P in front it is written in 7
  // bytes: the outer pair, the P and four quotes. Using the row twice shows that the first row's
  // growth does not disturb the second.
  const std::string zeile = "\"\"\"\"\"\";d;t;\"\"\"\"\r\n";  // cells "" d t "
  auto r = ScrubTagesliste(kKopf + ";Inhalt\r\n" + zeile + zeile);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const std::string aus = "\"P\"\"\"\"\";d;t;\"\"\"\"\r\n";
  EXPECT_EQ(r->output, kBOM + kKopf + ";Inhalt\r\n" + aus + aus);
  EXPECT_EQ(r->report.Pseudonymisiert, 2);
}

}  // namespace
}  // namespace orvo::scrub
