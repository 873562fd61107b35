// Reading GDT records: the line rules, the patient fields and outbound orders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "gdt/internal.h"
#include "lines.h"
#include "temp_dir.h"

namespace orvo::gdt {
namespace {

using fixture::Line;

// Feeds hand-made records to the GDT readers and checks which lines survive, how the patient
// fields are derived from them, and when an outbound order is valid. The line rules are probed
// through the last name alone: an empty one means the 3101 line was thrown away. Later tests build
// their records with Record(), which writes correct lengths, so only the field rules decide there.
// The file tests go through the disk and add a missing file, random bytes and a very large input.
struct LineCase {
  const char* name;
  std::string bytes;
  std::string lastName;
};

class LineRuleTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRuleTest, KeepsOnlyWellFormedLines) {
  EXPECT_EQ(ParseBytes(GetParam().bytes).LastName, GetParam().lastName);
}

// The stated length must be the number of content characters plus 9, so Meier needs 5 + 9 = 014.
// The two bytes for CR LF are counted even when the line ends in LF alone or has no end at all. A
// lone CR does not end a line, so in CrOnlyIsOneLine the length no longer fits and both names are
// lost.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineRuleTest,
    ::testing::Values(LineCase{"LengthMatches", "0143101Meier\r\n", "Meier"},
                      LineCase{"LengthOffByOne", "0153101Meier\r\n", ""},
                      // The blanks are trimmed before the length test.
                      LineCase{"TrailingBlanksCounted", "0163101Meier  \r\n", ""},
                      LineCase{"TrailingBlanksNotCounted", "0143101Meier  \r\n", "Meier"},
                      LineCase{"LfOnly", "0143101Meier\n0143102Karla\n", "Meier"},
                      LineCase{"NoLineEndAtAll", "0143101Meier", "Meier"},
                      LineCase{"IndentedLine", "  \t0143101Meier\r\n", "Meier"},
                      LineCase{"LetterInLength", "01x3101Meier\r\n", ""},
                      LineCase{"SignedLength", "+143101Meier\r\n", ""},
                      LineCase{"TooShort", "0093101\r\n014310\r\n", ""},
                      LineCase{"EmptyContent", "0093101\r\n", ""},
                      // Characters count, not bytes: Jäger is 5 characters in UTF-8.
                      LineCase{"Utf8CountsCharacters", "0143101J\xC3\xA4ger\r\n", "Jäger"},
                      LineCase{"Utf8BytesDoNotCount", "0153101J\xC3\xA4ger\r\n", ""},
                      LineCase{"LaterLineWins", "0143101Meier\r\n0143101Maier\r\n", "Maier"},
                      LineCase{"BrokenLaterLineDoesNotWin", "0143101Meier\r\n0193101Maier\r\n",
                               "Meier"},
                      LineCase{"CrOnlyIsOneLine", "0143101Meier\r0143102Karla\r", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps the order of the fields, which matters because a later line with the same id wins. Line()
// counts bytes, so the values must hold one byte per character.
std::string Record(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (auto [id, v] : fields) out += Line(id, v);
  return out;
}

// Most fields are taken over as read. The date is turned round from day, month, year to ISO form,
// and the gender code is translated while the code itself is kept next to it.
TEST(PatientInfo, BuildsEveryFieldByItsRule) {
  PatientInfo p = ParseBytes(Record({{"8000", "6311"},
                                     {"3000", "4711"},
                                     {"3101", "Meier"},
                                     {"3102", "Karla"},
                                     {"3103", "01021980"},
                                     {"3106", "10115 Berlin"},
                                     {"3107", "Hauptstr. 1"},
                                     {"3110", "2"}}));
  EXPECT_EQ(p.PatientRef, "4711");
  EXPECT_EQ(p.LastName, "Meier");
  EXPECT_EQ(p.FirstName, "Karla");
  EXPECT_EQ(p.BirthDate, "1980-02-01");
  EXPECT_EQ(p.City, "10115 Berlin");
  EXPECT_EQ(p.Address, "Hauptstr. 1");
  EXPECT_EQ(p.Gender, "female");
  EXPECT_EQ(p.GenderCode, "2");
  EXPECT_TRUE(p.HasPatient());
}

TEST(PatientInfo, DatesAndGenderOutsideTheirFormsPassAsRead) {
  // A date is turned round only when it is eight digits: 0102198x has the length but not the
  // digits, 0102198 is one short. Of the codes here only 1 and 3 are translated; the others pass
  // as they are, so no input is lost.
  struct Case {
    std::string date, wantDate, code, wantGender;
  } cases[] = {
      {"01021980", "1980-02-01", "1", "male"}, {"1.2.1980", "1.2.1980", "3", "diverse"},
      {"abcdefgh", "abcdefgh", "W", "W"},      {"0102198x", "0102198x", "0", "0"},
      {"0102198", "0102198", "", ""},
  };
  for (const auto& c : cases) {
    PatientInfo p = ParseBytes(Record({{"3101", "X"}, {"3103", c.date}, {"3110", c.code}}));
    EXPECT_EQ(p.BirthDate, c.wantDate) << c.date;
    EXPECT_EQ(p.Gender, c.wantGender) << c.code;
    EXPECT_EQ(p.GenderCode, c.code);
  }
}

TEST(PatientInfo, HasPatientNeedsAName) {
  // A patient number alone is not enough, but either of the two names is.
  EXPECT_FALSE(ParseBytes(Record({{"3000", "4711"}})).HasPatient());
  EXPECT_TRUE(ParseBytes(Record({{"3102", "Karla"}})).HasPatient());
  EXPECT_FALSE(ParseBytes("").HasPatient());
}

TEST(PatientInfo, PatientFileIgnoresOrderFields) {
  // ParseFile keeps only patient field ids; the outbound reader keeps all.
  std::string bytes = Record({{"3101", "Meier"}, {"8316", "T2MD"}, {"3619", "a@b.de"}});
  EXPECT_EQ(ParseOutboundBytes(bytes).GdtSender, "T2MD");
  // Only the 3101 line is left when the filter is on; without it all three fields stay.
  EXPECT_EQ(parseContent(bytes, true).size(), 1u);
  EXPECT_EQ(parseContent(bytes, false).size(), 3u);
}

TEST(OutboundInfo, ValidityAndTrimmedAddressing) {
  // An order needs record type 6302 exactly, a name and an e-mail address. Any other type, even
  // 06302, leaves RecordType empty, while a 6302 record lacking one of the others keeps its type
  // and is just not valid. In noEmail the line claims 2 + 9 = 11, but its blanks are trimmed
  // before the length test, so the field is dropped there.
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string recordType;
  } cases[] = {
      {"complete", Record({{"8000", "6302"}, {"3101", "Meier"}, {"3619", " a@b.de"}}), true,
       "6302"},
      {"otherRecordType", Record({{"8000", "6301"}, {"3101", "Meier"}, {"3619", "a@b.de"}}), false,
       ""},
      {"recordTypeNotExact", Record({{"8000", "06302"}, {"3101", "Meier"}, {"3619", "a@b.de"}}),
       false, ""},
      {"noEmail", Record({{"8000", "6302"}, {"3101", "Meier"}, {"3619", "  "}}), false, "6302"},
      {"noName", Record({{"8000", "6302"}, {"3000", "1"}, {"3619", "a@b.de"}}), false, "6302"},
  };
  for (const auto& c : cases) {
    OutboundInfo o = ParseOutboundBytes(c.bytes);
    EXPECT_EQ(o.IsValid(), c.valid) << c.name;
    EXPECT_EQ(o.RecordType, c.recordType) << c.name;
  }
  // Blanks in front of a value are part of its counted length, so these lines pass the length test
  // and the value is trimmed afterwards.
  OutboundInfo o = ParseOutboundBytes(
      Record({{"8000", "6302"}, {"8315", "\t ORVO"}, {"8316", " T2MD"}, {"3619", " a@b.de"}}));
  EXPECT_EQ(o.Email, "a@b.de");
  EXPECT_EQ(o.GdtEmpfaenger, "ORVO");
  EXPECT_EQ(o.GdtSender, "T2MD");
}

TEST(ParseFile, ReadErrorIsPassedOn) {
  orvo::testing::TempDir dir;
  auto p = ParseFile(dir / "missing.gdt");
  ASSERT_FALSE(p.has_value());
  // The code of the read error has to come through, so that a caller can tell a missing file from
  // other failures.
  EXPECT_EQ(p.error().code, ErrorCode::NotFound);
}

TEST(ParseFile, ReadsFilesFromDisk) {
  orvo::testing::TempDir dir;
  auto path = dir.Write("Zimmer2.gdt", Record({{"9206", "1"}, {"3101", "M\x81ller"}}));
  auto p = ParseFile(path);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->LastName, "Müller");
  // The order reader takes the same file: a record that is no valid order is still read, not
  // refused.
  auto o = ParseOutboundFile(path);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->LastName, "Müller");
}

TEST(ParseFile, JunkNeverFails) {
  // The fixed seed gives the same junk in every run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string junk(1 << 16, '\0');
  for (char& c : junk) c = static_cast<char>(rng());
  const std::string good = Line("3101", "Meier");
  // Besides plain junk these are a line cut off in its content, NUL bytes in front of a good line,
  // nothing but line ends, and digits without any line end. The NUL string needs its explicit
  // length, or it would end at the first NUL.
  for (const std::string& bytes :
       {junk, junk + "\n" + good, good.substr(0, 9), std::string("\x00\x00\x00", 3) + good,
        std::string(5000, '\n'), std::string(3000, '9')}) {
    PatientInfo p = ParseBytes(bytes);
    OutboundInfo o = ParseOutboundBytes(bytes);
    // Both readers must agree on the name, whatever the bytes.
    EXPECT_EQ(p.LastName, o.LastName);
  }
  // The LF closes the last junk line, so the good line after it is still found with its five
  // characters.
  EXPECT_EQ(ParseBytes(junk + "\n" + good).LastName.size(), 5u);
}

TEST(ParseFile, HundredMegabyteFile) {
  // Long junk lines without CR and a byte that is not UTF-8, so every step
  // runs over all of it.
  orvo::testing::TempDir dir;
  std::string block(1u << 20, 'x');
  // Starts at 0, so each block opens with a line end and never runs on from the one before.
  for (std::size_t i = 0; i < block.size(); i += 50000) block[i] = '\n';
  block += "\n0143102Karla\n";
  // There is no 9206 line, so the byte 81 has to be read as ü by the default code page.
  std::string big = "0153101M\x81ller\n";
  // Room for all 100 blocks of slightly over 1 MiB, so the string is not copied again and again
  // while it grows.
  big.reserve(101u << 20);
  for (int i = 0; i < 100; ++i) big += block;
  big += std::string(1000, 'A');
  auto path = dir.Write("big.gdt", big);
  big = std::string();
  auto p = ParseFile(path);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->LastName, "Müller");
  // The 3102 line occurs once per block, and the last of the 100 wins with the same value.
  EXPECT_EQ(p->FirstName, "Karla");
}

}  // namespace
}  // namespace orvo::gdt
