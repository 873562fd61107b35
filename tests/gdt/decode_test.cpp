// Turning file bytes into text: BOM, UTF-8, the 9206 hint and the heuristics.

#include <gtest/gtest.h>

#include "gdt/internal.h"
#include "lines.h"

namespace orvo::gdt {
namespace {

using fixture::Line;
using fixture::LineU;

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string lastName;  // expected 3101, UTF-8
};

std::string Rec(std::string_view hint, const std::string& nameLine) {
  std::string out = Line("8000", "6311");
  if (!hint.empty()) out += Line("9206", hint);
  return out + nameLine;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReadsTheNameInItsCodePage) {
  EXPECT_EQ(ParseBytes(GetParam().bytes).LastName, GetParam().lastName);
}

INSTANTIATE_TEST_SUITE_P(
    CodePages, DecodeTest,
    ::testing::Values(
        DecodeCase{"BomIsDropped", "\xEF\xBB\xBF" + LineU("3101", "Müller"), "Müller"},
        DecodeCase{"Utf8WinsOverHint2", Rec("2", LineU("3101", "Jäger")), "Jäger"},
        DecodeCase{"Utf8WinsOverHint1", Rec("1", LineU("3101", "Łukasz")), "Łukasz"},
        // ü = 81, ö = 94, ß = E1 in code page 437.
        DecodeCase{"Cp437WithHint1", Rec("1", Line("3101", "M\x81ller-Gr\x94\xE1")), "Müller-Größ"},
        // Read as ISO 8859-1 first, the 81 is a C1 control: read again as 437.
        DecodeCase{"Cp437BytesWithHint2", Rec("2", Line("3101", "M\x81ller")), "Müller"},
        DecodeCase{"Iso88591WithHint2", Rec("2", Line("3101", "Jos\xE9")), "José"},
        // A DOS label, ISO umlauts and no 437 umlauts: read as ISO 8859-15.
        DecodeCase{"IsoUmlautsWithHint3", Rec("3", Line("3101", "J\xE4ger")), "Jäger"},
        DecodeCase{"IsoUmlautsWithoutHint", Rec("", Line("3101", "K\xF6hler")), "Köhler"},
        DecodeCase{"IsoUmlautsWithHint1",
                   Rec("1", Line("3101",
                                 "Stra\xDF"
                                 "e")),
                   "Straße"},
        // Both kinds of umlaut bytes: the label stands (E4 is Σ in 437).
        DecodeCase{"MixedBytesKeepTheLabel", Rec("1", Line("3101", "\x84\xE4")), "äΣ"},
        // 9B is ø in code page 850 and ¢ in 437.
        DecodeCase{"Cp850WithHint3", Rec("3", Line("3101", "S\x9Bren")), "Søren"},
        DecodeCase{"Cp437WithUnknownHint", Rec("9", Line("3101", "S\x9Bren")), "S¢ren"},
        DecodeCase{"Iso885915WithHint4", Rec("4", Line("3101", "\xA4uro\xBD")), "€uroœ"},
        // An 8859-15 label on 437 bytes: C1 controls, read as 437.
        DecodeCase{"Cp437BytesWithHint4",
                   Rec("4", Line("3101",
                                 "\x8E"
                                 "rger")),
                   "Ärger"},
        DecodeCase{"HintWithBlanksAndNoLength", "xx 9206  2 \r\n" + Line("3101", "Jos\xE9"),
                   "José"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Peek9206, TakesTheFirstPieceWithTheFieldIdWhateverItsLength) {
  EXPECT_EQ(peek9206("01380006311\r\n9999206 4 \r\n01092062\r\n"), "4");
  EXPECT_EQ(peek9206("0109206\r\n01092062"), "2");  // a piece of 7 bytes is no hint
  EXPECT_EQ(peek9206("\n\n   01092063\r\r\n"), "3");
  EXPECT_EQ(peek9206("01031012"), "");
  EXPECT_EQ(peek9206(""), "");
}

TEST(DecodeGDTBytes, InvalidUtf8FallsToTheCodePage) {
  // Cut-off, overlong and surrogate sequences are not UTF-8.
  EXPECT_EQ(decodeGDTBytes("a\xC3"), "a\xE2\x94\x9C");            // 437: ├
  EXPECT_EQ(decodeGDTBytes("\xC0\x80"), "\xE2\x94\x94\xC3\x87");  // └Ç
  EXPECT_EQ(decodeGDTBytes("\xED\xA0\x80"), "φáÇ");
  EXPECT_EQ(decodeGDTBytes("plain ascii\r\n"), "plain ascii\r\n");
}

}  // namespace
}  // namespace orvo::gdt
