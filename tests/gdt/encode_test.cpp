// Writing return records and reading them back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gdt/internal.h"

namespace orvo::gdt {
namespace {

// The data lines of a record after the 8000 and 8100 lines.
std::vector<std::string> Lines(const std::string& record) {
  // Returns every line without its CR LF, the 8000 and 8100 lines included, as the full-record
  // test compares them all.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < record.size()) {
    // Each line must end in CR LF. Without one, end is npos, and end + 2 wraps round to 1 instead
    // of ending the loop.
    std::size_t end = record.find("\r\n", pos);
    out.push_back(record.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// The line of a field id, without CR LF; empty when the record has none.
std::string FieldLine(const std::string& record, std::string_view id) {
  // The first three characters are the length and the next four the field id. The first matching
  // line wins.
  for (const auto& l : Lines(record))
    if (l.substr(3, 4) == id) return l;
  return {};
}

std::string Encode(std::string_view nr, std::string_view name = "", std::string_view date = "",
                   std::string_view befund = "") {
  auto r = EncodeRuecksatz("", "", nr, name, "", date, "", befund, "", "");
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

// A line's length is its content plus 9: three length digits, four id digits and CR LF, so "123"
// gives 012. The 8100 value is the size of the whole record, its own line included: 13 + 14 + 13 +
// 13 + 10 + 14 + 12 = 89.
TEST(EncodeRuecksatz, MinimalRecordHasFixedLinesAndCountsThemAll) {
  std::string r = Encode("123");
  EXPECT_EQ(r,
            "01380006310\r\n"
            "014810000089\r\n"
            "0138315ORVO\r\n"
            "0138316T2MD\r\n"
            "01092063\r\n"
            "014921802.10\r\n"
            "0123000123\r\n");
  EXPECT_EQ(r.size(), 89u);
}

TEST(EncodeRuecksatz, FullRecordKeepsOrderAndGivenIds) {
  // The first id goes to 8315, trimmed of its blanks, and the second to 8316.
  auto r = EncodeRuecksatz(" T2MD ", "ORVO", "4711", "Müller", "Karla", "1980-02-01",
                           "10115 Berlin", "Befund", "Beleg", "\\\\srv\\out\\Orvo-Beleg-1.pdf");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> want = {
      "0138000"
      "6310",
      "0148100" + fmt::format("{:05}", r->size()),
      "0138315T2MD",
      "0138316ORVO",
      "01092063",
      "014921802.10",
      "01330004711",
      "0153101M\xFCller",
      "0143102Karla",
      "017310301021980",
      "021310610115 Berlin",
      "0156220Befund",
      "0146304Beleg",
      "0356305\\\\srv\\out\\Orvo-Beleg-1.pdf"};
  EXPECT_EQ(Lines(*r), want);
}

TEST(EncodeRuecksatz, ValuesAreMadeSingleLineAndLatin9) {
  // Lengths count the single bytes written, so Müller gives 6 + 9 = 15. Characters without a place
  // in ISO 8859-15 become "?", and so does ¤, whose byte A4 stands for € there. A CR LF pair turns
  // into one blank, not two, and a value of blanks alone drops the line.
  struct Case {
    const char* name;
    std::string value;
    std::string line;  // the 3101 line, empty when left out
  } cases[] = {
      {"umlauts", "Müller", "0153101M\xFCller"},
      {"euro", "5 €", "01231015 \xA4"},
      {"outsideLatin9", "Łukasz ł", "0173101?ukasz ?"},
      {"latin1OnlySign", "¤", "0103101?"},
      {"badUtf8", "a\xC3", "0113101a?"},
      {"lineBreaks", " a\r\nb\rc\nd\r\n", "0163101a b c d"},
      {"onlyBlanks", " \r\n\t", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldLine(Encode("1", c.value), "3101"), c.line) << c.name;
  }
}

TEST(EncodeRuecksatz, FindingsOfTwoLinesBecomeOne) {
  auto lines = Lines(Encode("1", "", "", "Zeile eins\r\nZeile zwei"));
  EXPECT_EQ(lines.back(), "0306220Zeile eins Zeile zwei");
}

TEST(EncodeRuecksatz, BirthDateOnlyFromIsoForm) {
  // Any other form leaves out the 3103 line, but the record is still written.
  for (auto [date, line] : std::initializer_list<std::pair<std::string_view, std::string>>{
           {"1980-02-01", "017310301021980"},
           {"01.02.1980", ""},
           {"1980-2-1", ""},
           {"1980-02-01T00:00", ""}}) {
    EXPECT_EQ(FieldLine(Encode("1", "", date), "3103"), line) << date;
  }
}

TEST(EncodeRuecksatz, MissingPatientNumberFails) {
  // A number made of blanks counts as missing, and a name does not make up for it.
  auto r = EncodeRuecksatz("", "", " \t", "Meier", "", "", "", "", "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "ruecksatz: FK 3000 (Patientennummer) fehlt");
}

TEST(EncodeRuecksatz, LongFindingsAreCutToALineOf999Bytes) {
  std::string befund(1500, 'x');
  befund.replace(100, 2, "ä");      // one character of two bytes
  befund[989] = befund[990] = ' ';  // the blanks at the cut (characters 988, 989) go too
  auto lines = Lines(Encode("1", "", "", befund));
  // A line holds at most 999 - 9 = 990 characters. The cut keeps characters 0 to 989, and trimming
  // the two blanks at its end leaves 988, so the length is 988 + 9 = 997.
  const std::string& last = lines.back();
  EXPECT_EQ(last.substr(0, 7), "9976220");
  EXPECT_EQ(last.size(), 995u);  // 997 with CR LF
  // The reader takes the cut line back.
  Fields f = parseContent(decodeGDTBytes(Encode("1", "", "", befund)), false);
  EXPECT_EQ(f["6220"].size(), 988u + 1);  // 988 characters, ä as two UTF-8 bytes

  // 990 characters are the most that fit uncut: 990 + 9 = 999.
  auto exact = Lines(Encode("1", "", "", std::string(990, 'y')));
  EXPECT_EQ(exact.back().substr(0, 3), "999");
  EXPECT_EQ(exact.back().size(), 997u);
}

// The record is labelled 9206 3 but holds ISO 8859-15 bytes, so its umlauts come back only because
// the decoder lets ISO umlaut bytes outweigh a DOS label. The birth date goes out as 01021980 and
// has to return in ISO form.
TEST(EncodeRuecksatz, ReaderReadsTheRecordBack) {
  auto r = EncodeRuecksatz("T2MD", "ORVO", "4711", "Groß", "Jürgen", "1980-02-01", "Köln",
                           "Befund: ok", "PDF", "C:\\x.pdf");
  ASSERT_TRUE(r.has_value());
  OutboundInfo o = ParseOutboundBytes(*r);
  EXPECT_EQ(o.LastName, "Groß");
  EXPECT_EQ(o.FirstName, "Jürgen");
  EXPECT_EQ(o.BirthDate, "1980-02-01");
  EXPECT_EQ(o.City, "Köln");
  EXPECT_EQ(o.PatientRef, "4711");
  EXPECT_EQ(o.GdtEmpfaenger, "T2MD");
  EXPECT_EQ(o.GdtSender, "ORVO");
}

}  // namespace
}  // namespace orvo::gdt
