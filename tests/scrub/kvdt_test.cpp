/*
 * Pins down what Scrub accepts, changes, removes and refuses in xDT text, down to the exact
 * messages. Input in the view form is first converted back; the text must then pass a structure
 * check, is rewritten line by line according to the field id, and the result is searched for
 * forbidden fields before it is returned. Many tests wrap the lines under test with Datei and
 * compare the output, the report or, through Fehler, the message; others call the functions in
 * detail directly. A line starts with a three-digit length, which counts itself, the
 * four-character field id, the content and the CRLF.
 */
#include "scrub/kvdt.h"

#include <gtest/gtest.h>

#include "scrub/kvdt_rules.h"
#include "scrub_gen.h"

namespace orvo::scrub {
namespace {

using testgen::XdtLine;

// Ten correct lines, so that one line with a wrong length field still passes
// the structure check.
const std::string kKopf = [] {
  std::string s = XdtLine("8000", "0101") + XdtLine("9206", "3");
  // Together with the closing line from Datei this makes 11 correct lines, so one wrong line is 1
  // of 12, about 8 percent and below the limit of 10.
  for (int i = 0; i < 8; ++i) s += XdtLine("6001", "I10");
  return s;
}();

// A file with ten header lines, the lines under test and a closing line.
std::string Datei(std::string_view mitte) {
  return kKopf + std::string(mitte) + XdtLine("8000", "0102");
}

std::string Fehler(std::string_view input) {
  auto r = Scrub(input);
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().message;
}

std::string StrukturFehler(std::string_view problems) {
  return "Eingabedatei ist keine plausible KVDT-Datei:\n  - " + std::string(problems) +
         "\nEs wurde nichts geaendert, die Rohdatei bleibt erhalten.";
}

TEST(KvdtStruktur, ReportsEachProblemWithItsText) {
  const std::string tail =
      ". KVDT verlangt CRLF; die Datei ist entweder kein KVDT oder wurde unterwegs konvertiert.";
  // A lack of CRLF is reported alone, even for the empty input, which has no 8000 line either.
  // Otherwise the problems add up: fewer than three lines, too many wrong lengths, no 8000 line.
  // In the last case both 999abcdefg and 12 have a wrong length, hence 2 of 2.
  struct Case {
    std::string input, problems;
  } cases[] = {
      {"0138000abcd\n0153000123456\n0138000abcd\n",
       "keine CRLF-Zeilenenden gefunden — nur LF (\\n)" + tail},
      {"0138000abcd0153000123456",
       "keine CRLF-Zeilenenden gefunden — gar keine Zeilenumbrueche" + tail},
      {"", "keine CRLF-Zeilenenden gefunden — gar keine Zeilenumbrueche" + tail},
      {XdtLine("8000", "0101") + XdtLine("3000", "1"),
       "nur 2 Zeile(n) — zu wenig fuer eine KVDT-Datei"},
      {XdtLine("9206", "3") + XdtLine("3000", "1") + XdtLine("6001", "I10"),
       "keine Satzart-Zeile (FK 8000) gefunden — Datei enthaelt keinen erkennbaren KVDT-Satz"},
      // Empty pieces are no lines; all three later problems come in order.
      {"999abcdefg\r\n\r\n12\r\n",
       "nur 2 Zeile(n) — zu wenig fuer eine KVDT-Datei\n  - 2 von 2 Zeilen haben ein unstimmiges "
       "Laengenfeld (100%) — Format passt nicht zur xDT-Erwartung\n  - keine Satzart-Zeile (FK "
       "8000) gefunden — Datei enthaelt keinen erkennbaren KVDT-Satz"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fehler(c.input), StrukturFehler(c.problems)) << c.input;
}

// n lines, the first `falsch` of them with a wrong length field.
std::string MitFalschenLaengen(int n, int falsch) {
  std::string s = XdtLine("8000", "0101");
  // The 8000 line comes first and is correct, so falsch can be at most n - 1. The wrong lines
  // claim 99 although 3 + 4 + 3 + 2 gives 12.
  for (int i = 1; i < n; ++i) s += i <= falsch ? "0996001I10\r\n" : XdtLine("6001", "I10");
  return s;
}

TEST(KvdtStruktur, AllowsAtMostTenPercentWrongLengths) {
  EXPECT_TRUE(Scrub(MitFalschenLaengen(100, 10)).has_value());
  EXPECT_EQ(Fehler(MitFalschenLaengen(100, 11)),
            StrukturFehler("11 von 100 Zeilen haben ein unstimmiges Laengenfeld (11%) — Format "
                           "passt nicht zur xDT-Erwartung"));
  // A share of exactly .5 percent is rounded to the even figure.
  EXPECT_NE(Fehler(MitFalschenLaengen(8, 1))
                .find("1 von 8 Zeilen haben ein unstimmiges Laengenfeld (12%)"),
            std::string::npos);
  EXPECT_NE(Fehler(MitFalschenLaengen(8, 3)).find("(38%)"), std::string::npos);
}

TEST(KvdtZeilen, FieldRules) {
  // A rewritten line gets a new length: 123456 becomes P123456, so 3 + 4 + 7 + 2 gives 016.
  // [REDACTED] has ten characters, so such a line is 019 whatever the text was. Birth dates keep
  // their layout, DDMMYYYY or YYYYMMDD, and content that is no real day in either removes the
  // whole line.
  struct Case {
    std::string in;
    std::string out;  // empty: removed
  } cases[] = {
      {"0153000123456", "0163000P123456"},
      {"0093000", "0103000P"},
      {"017310315011980", "017310301011980"},
      {"017310319800115", "017310319800101"},
      {"017310329022000", "017310301012000"},  // leap day
      // Not a valid YYYYMMDD (month 19), so read as 19.12.1920.
      {"017310319121920", "017310301011920"},
      {"017310331021980", ""},
      {"017310329021900", ""},  // 1900 was no leap year
      {"01931031980-01-15", ""},
      {"0143101Meier", ""},
      {"0153102J\xFCrgen", ""},
      {"0113119ab", ""},
      {"0103ABCx", ""},  // default-deny goes by the first character only
      {"0103108", "0103108"},
      {"0103110", "0103110"},
      {"0113673ab", "0113673ab"},
      {"0113674ab", "0113674ab"},
      {"0113675ab", "0113675ab"},
      {"0346006Patient Meier klagt ueber", "0196006[REDACTED]"},
      {"0106006x", "0196006[REDACTED]"},
      {"0285009Frau Meier, Schmerz", "0195009[REDACTED]"},
      {"0996001I10", "0996001I10"},                            // a wrong length stays as it is
      {"0136001\xE4\xF6\xFC\xA4", "0136001\xE4\xF6\xFC\xA4"},  // bytes pass unchanged
      {"12", "12"},
  };
  for (const auto& c : cases) {
    auto r = Scrub(Datei(c.in + "\r\n"));
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
    EXPECT_EQ(r->output, Datei(c.out.empty() ? "" : c.out + "\r\n")) << c.in;
    const Report& rep = r->report;
    EXPECT_EQ(rep.Zeilen, 12);
    EXPECT_EQ(rep.Entfernt, c.out.empty() ? 1 : 0) << c.in;
    EXPECT_EQ(rep.Zeilen, rep.Entfernt + rep.Pseudonymisiert + rep.GeburtsjahrReduziert +
                              rep.Geschwaerzt + rep.Unveraendert);
  }
}

TEST(KvdtZeilen, CountsAndFieldInventory) {
  auto r =
      Scrub(Datei("0153000123456\r\n017310315011980\r\n0143101Meier\r\n0143101Mayer\r\n"
                  "0113103xx\r\n0106006x\r\n0103110\r\n\r\n12\r\n"
                  "0093\xE4xy\r\n"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Report& rep = r->report;
  EXPECT_EQ(rep.Zeilen, 21);
  EXPECT_EQ(rep.Entfernt, 4);
  EXPECT_EQ(rep.Pseudonymisiert, 1);
  EXPECT_EQ(rep.GeburtsjahrReduziert, 1);
  EXPECT_EQ(rep.Geschwaerzt, 1);
  EXPECT_EQ(rep.Unveraendert, 14);  // the 11 frame lines, 3110, the empty piece, "12"
  // Field ids are text (UTF-8); short pieces have none.
  std::map<std::string, std::int64_t> felder = {{"3000", 1}, {"3101", 2},        {"3103", 2},
                                                {"3110", 1}, {"3\xC3\xA4xy", 1}, {"6001", 8},
                                                {"6006", 1}, {"8000", 2},        {"9206", 1}};
  EXPECT_EQ(rep.FeldAnzahl, felder);
  // 3103 occurs twice above but once here, because the valid date was reduced and only xx was
  // removed. The id byte E4 turns into C3 A4 in UTF-8.
  std::map<std::string, std::int64_t> entfernt = {{"3101", 2}, {"3103", 1}, {"3\xC3\xA4xy", 1}};
  EXPECT_EQ(rep.EntferntJeFeld, entfernt);
  EXPECT_FALSE(rep.AusAnsicht);
}

TEST(KvdtZeilen, EmptyPiecesAndTheFinalLineEnd) {
  // The pieces are 8000, empty, 3000, empty, 8000. The final CRLF ends the fifth and adds no
  // sixth, and the empty ones count as unchanged.
  std::string mitte =
      XdtLine("8000", "0101") + "\r\n" + XdtLine("3000", "7") + "\r\n" + XdtLine("8000", "0101");
  auto mit = Scrub(mitte);
  ASSERT_TRUE(mit.has_value());
  EXPECT_EQ(mit->output,
            "0138000"
            "0101\r\n\r\n0113000P7\r\n\r\n0138000"
            "0101\r\n");
  EXPECT_EQ(mit->report.Zeilen, 5);
  EXPECT_EQ(mit->report.Unveraendert, 4);

  std::string ohne = mitte.substr(0, mitte.size() - 2);
  auto r = Scrub(ohne);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, mit->output.substr(0, mit->output.size() - 2));
  EXPECT_EQ(r->report.Zeilen, 5);
}

TEST(KvdtZeilen, PatientNumberTooLongForTheLengthField) {
  // With 989 digits the line has length 998, and the added P brings it to 999, the largest value
  // three digits hold. One digit more gives an input of 999 that would grow to 1000.
  std::string grenze = XdtLine("3000", std::string(989, '1'));
  auto ok = Scrub(Datei(grenze));
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE(ok->output.find("9993000P1111"), std::string::npos);
  const std::string zuLang = XdtLine("3000", std::string(990, '1'));
  EXPECT_EQ(Fehler(Datei(zuLang)), "Zeile zu lang fuer das 3-stellige Laengenfeld: FK 3000");
  // A structure problem anywhere in the file is reported first.
  EXPECT_EQ(Fehler(zuLang + XdtLine("6001", "I10") + XdtLine("6001", "I10")),
            StrukturFehler("keine Satzart-Zeile (FK 8000) gefunden — Datei enthaelt keinen "
                           "erkennbaren KVDT-Satz"));
}

TEST(KvdtAusgabe, ViolationsNumberPiecesIncludingEmptyOnes) {
  EXPECT_EQ(detail::findPiiViolations("0138000abcd\r\n\r\n0143101Meier\r\n0103000\r\n0103103\r\n"
                                      "0103110\r\n3\r\n0103\xE4xy"),
            (std::vector<std::string>{"Zeile 3, FK 3101", "Zeile 8, FK 3\xC3\xA4xy"}));
}

// The check walks the line-end bytes eight at a time: pairs and lone ones at
// the start, inside and across the eight-byte steps, and at the very end.
TEST(KvdtAusgabe, ViolationsAtEveryKindOfLineEnd) {
  using V = std::vector<std::string>;
  struct Case {
    std::string output;
    V want;
  } cases[] = {
      {"", {}},
      {"0143101Meier", {"Zeile 1, FK 3101"}},
      {"0143101Meier\r\n", {"Zeile 1, FK 3101"}},
      {"0138000abcd\r", {}},
      {"0138000abcd\r0143101Meier", {"Zeile 1, FK 3101"}},
      {"0138000abcd\r\r\n0143101Meier", {"Zeile 2, FK 3101"}},
      {"\n0143101Meier", {"Zeile 1, FK 3101"}},
      {"0103000\r\n0143101Meier", {"Zeile 2, FK 3101"}},
      {"01031011\r\n0143102Anna\r\n\r\n0143104x",
       {"Zeile 1, FK 3101", "Zeile 2, FK 3102", "Zeile 4, FK 3104"}},
      {"0123101\r\n\n0143102Anna", {"Zeile 1, FK 3101", "Zeile 2, FK 3102"}},
      {"0143101Meier\r\n0143101Meier\r", {"Zeile 1, FK 3101", "Zeile 2, FK 3101"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::findPiiViolations(c.output), c.want) << c.output;
}

// Line ends are looked for 64 bytes at a time: every place of a pair, a lone
// CR or an LF that ends no piece, relative to those blocks.
TEST(KvdtAusgabe, LineEndsAtEveryPlaceOfABlock) {
  using V = std::vector<std::string>;
  // With the seven characters before the x, the first line end moves from offset 7 to 146, so it
  // meets each position in a 64-byte block at least twice.
  for (std::size_t k = 0; k < 140; ++k) {
    const std::string fill = "0138000" + std::string(k, 'x');
    EXPECT_EQ(detail::findPiiViolations(fill + "\r\n0143101Meier\r\n" + fill),
              V{"Zeile 2, FK 3101"})
        << k;
    EXPECT_EQ(detail::findPiiViolations(fill + "\r0143101Meier\r\n" + fill), V{"Zeile 1, FK 3101"})
        << k;
    // Pieces splits at CRLF alone, so the lone LF and CR remain inside the second piece, and a
    // final CRLF leaves an empty last piece.
    const std::string text = fill + "\r\nx\ny\r\r\n" + fill + "\r\n";
    detail::Pieces pieces(text);
    V got;
    for (std::string_view piece; pieces.Next(piece);) got.emplace_back(piece);
    EXPECT_EQ(got, (V{fill, "x\ny\r", fill, ""})) << k;
  }
}

// A lone LF or CR inside a kept line hides a second line from the line rules;
// readers that split at LF alone would still see it, so the scrub refuses.
TEST(KvdtAusgabe, RefusesFieldsHiddenBehindLoneLineBreaks) {
  // The field behind the break shares piece 11 with the line before it, so that is the number
  // reported. In the 3000 case the P goes before 123 and the hidden number 99999 stays bare, which
  // makes the output forbidden.
  struct Case {
    std::string zeile, verstoss;
  } cases[] = {
      {"0138000abcd\n0143101Meier", "Zeile 11, FK 3101"},
      {"0138000abcd\r0173103"
       "15011980",
       "Zeile 11, FK 3103"},
      {"0153000123\n0143000"
       "99999",
       "Zeile 11, FK 3000"},
      {"0136001I10\n0206006Frau Meier", "Zeile 11, FK 6006"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fehler(Datei(c.zeile + "\r\n")), "1 verbotene PII-Zeile(n) in der Ausgabe (erste: " +
                                                   c.verstoss + "). Rohdatei bleibt erhalten.");
  }
  // Harmless text behind a lone LF is no reason to refuse.
  EXPECT_TRUE(Scrub(Datei("0138000abcd\n0136001I10\r\n")).has_value());
}

TEST(KvdtAnsicht, MoreThanHalfOfTheFirst200LinesDecide) {
  // Each plain line is followed by an empty one, which must not count: 51 of 100 is more than
  // half, 51 of 149 would not be.
  auto text = [](int ansicht, int andere) {
    std::string s;
    for (int i = 0; i < ansicht; ++i) s += "015 3000 123456\r\n";
    for (int i = 0; i < andere; ++i) s += "0153000123456\r\n\r\n";
    return s;
  };
  EXPECT_TRUE(detail::istAnsichtsFormat(text(51, 49)));
  EXPECT_FALSE(detail::istAnsichtsFormat(text(50, 50)));
  EXPECT_FALSE(detail::istAnsichtsFormat(""));
  // Only the first 200 lines count.
  EXPECT_FALSE(detail::istAnsichtsFormat(text(0, 200) + text(500, 0)));

  EXPECT_TRUE(detail::istAnsichtsZeile("009 8000 x"));
  EXPECT_FALSE(detail::istAnsichtsZeile("009 8000 "));
  EXPECT_FALSE(detail::istAnsichtsZeile("0a9 8000 xy"));
  EXPECT_FALSE(detail::istAnsichtsZeile("015 30a0 123456"));
  EXPECT_FALSE(detail::istAnsichtsZeile("015 3000-123456"));
  // A separator needs at least one of its characters; white space around them is ignored.
  EXPECT_TRUE(detail::istTrennerZeile(" *-=-* \t"));
  EXPECT_TRUE(detail::istTrennerZeile("\xA0---\x85"));  // NBSP and NEL are white space too
  EXPECT_FALSE(detail::istTrennerZeile("   "));
  EXPECT_FALSE(detail::istTrennerZeile("--x--"));
}

TEST(KvdtAnsicht, ConvertsBackAndReportsWhatItDropped) {
  // The length decides how much content is taken: 14 minus 9 for length, id and CRLF leaves five
  // characters, Meier. 020 would need eleven, but I10 has three, so that line is dropped and
  // counted as unreadable. Separators have their own counter, and the blank line enters none.
  std::string ansicht =
      "013 8000 0101\r\n"
      "015 3000 123456\r\n"
      "========\r\n"
      "014 3101 Meier      \r\n"  // padding after the length is dropped
      "017 3103 15011980\r\n"
      "\r\n"
      "020 6001 I10\r\n"  // length larger than the line
      "013 8000 0102\r\n";
  auto r = Scrub(ansicht);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->output,
            "0138000"
            "0101\r\n0163000P123456\r\n017310301011980\r\n0138000"
            "0102\r\n");
  const Report& rep = r->report;
  EXPECT_TRUE(rep.AusAnsicht);
  EXPECT_EQ(rep.Zurueckgerechnet, 5);
  EXPECT_EQ(rep.Trennzeilen, 1);
  EXPECT_EQ(rep.NichtLesbar, 1);
  EXPECT_EQ(rep.Zeilen, 5);
  EXPECT_EQ(rep.Kurzfassung(),
            "5 Zeilen, 1 entfernt, 1 pseudonymisiert, 1 Geburtsjahr reduziert, 0 geschwaerzt "
            "(aus T2med-Ansicht)");
  const std::string text = rep.Text("abr.txt");
  EXPECT_NE(text.find("\n  NICHT LESBAR und daher NICHT uebernommen: 1 — die hochgeladene Datei "
                      "ist unvollstaendig\n"),
            std::string::npos);

  // 008 is below 9, the length of a line without content, so the first line counts as unreadable
  // just like the one of plain words.
  auto detail = detail::ansichtNachKvdt("008 8000 x\r\nkeine Zeile\r\n015 3000 123456\r\n");
  EXPECT_EQ(detail.text, "0153000123456\r\n");
  EXPECT_EQ(detail.nichtLesbar, 2);
}

TEST(KvdtAnsicht, NothingConvertibleFailsTheStructureCheck) {
  std::string ansicht;
  // 099 would need 90 characters of content, so all five lines are dropped. The converted text is
  // empty and fails like a file without line breaks.
  for (int i = 0; i < 5; ++i) ansicht += "099 3000 zu kurz\r\n";
  EXPECT_EQ(Fehler(ansicht),
            StrukturFehler("keine CRLF-Zeilenenden gefunden — gar keine Zeilenumbrueche. KVDT "
                           "verlangt CRLF; die Datei ist entweder kein KVDT oder wurde unterwegs "
                           "konvertiert."));
}

TEST(KvdtReport, TextLineByLine) {
  auto r =
      Scrub(Datei("0153000123456\r\n0143101Meier\r\n0143101Mayer\r\n0113103xx\r\n0103110\r\n"));
  ASSERT_TRUE(r.has_value());
  // The report gives field ids with counts and not their content. Both lists follow the order of
  // the ids, as they come from sorted maps.
  EXPECT_EQ(r->report.Text("ABR_2025Q1.con"),
            "KVDT-Scrubber — FK-Inventur (PII-frei: nur Feldkennungen und Anzahlen)\n"
            "Quelldatei: ABR_2025Q1.con\n"
            "Freitexte (5009/6006): geschwaerzt\n"
            "\n"
            "Zeilen gesamt: 16   entfernt: 3\n"
            "\n"
            "--- Vom Default-Deny entfernte 3xxx-Feldkennungen ---\n"
            "  FK 3101  2x\n"
            "  FK 3103  1x\n"
            "\n"
            "--- Alle in der Quelldatei vorkommenden Feldkennungen ---\n"
            "  FK 3000  1x\n"
            "  FK 3101  2x  ENTFERNT\n"
            "  FK 3103  1x  ENTFERNT\n"
            "  FK 3110  1x\n"
            "  FK 6001  8x\n"
            "  FK 8000  2x\n"
            "  FK 9206  1x\n");
  EXPECT_EQ(r->report.Kurzfassung(),
            "16 Zeilen, 3 entfernt, 1 pseudonymisiert, 0 Geburtsjahr reduziert, 0 geschwaerzt");

  Report leer;
  // A report filled by hand shows the view section without a scrub. With no removed fields the
  // list says (keine), the inventory stays empty, and a count of 0 gives the plain line instead of
  // the NICHT LESBAR warning.
  leer.AusAnsicht = true;
  leer.Zurueckgerechnet = 3;
  leer.Trennzeilen = 2;
  EXPECT_EQ(leer.Text("a"),
            "KVDT-Scrubber — FK-Inventur (PII-frei: nur Feldkennungen und Anzahlen)\n"
            "Quelldatei: a\n"
            "Freitexte (5009/6006): geschwaerzt\n"
            "\n"
            "Zeilen gesamt: 0   entfernt: 0\n"
            "\n"
            "--- Vom Default-Deny entfernte 3xxx-Feldkennungen ---\n"
            "  (keine)\n"
            "\n"
            "--- Eingabe war die T2med-Ansicht (\"Abrechnung einsehen\") ---\n"
            "  zurueckgerechnete Zeilen: 3\n"
            "  Satz-Trennzeilen (ohne Nutzdaten): 2\n"
            "  nicht lesbar: 0\n"
            "\n"
            "--- Alle in der Quelldatei vorkommenden Feldkennungen ---\n");
}

}  // namespace
}  // namespace orvo::scrub
