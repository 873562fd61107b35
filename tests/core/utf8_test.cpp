// UTF-8 validation, decoding, character counts and Unicode white space.

#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo::utf8 {
namespace {

// Walks s with Decode; whether every byte belongs to a well-formed character.
bool DecodesToTheEnd(std::string_view s) {
  // Decode returns the byte length of the character it read and 0 for empty or malformed input.
  // The loop therefore stops at the end or in front of the first bad sequence: "a\xE2\x82" leaves
  // two bytes, so the result is false.
  char32_t cp = 0;
  while (std::size_t n = Decode(s, cp)) s.remove_prefix(n);
  return s.empty();
}

// Judges the same bytes twice, by IsValid over the whole text and by Decode character by
// character. A change to one that the other does not follow shows up as a failing row.
TEST(Utf8, ValidatorAndDecoderAgree) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    char32_t first;  // the first character when valid and not empty
  };
  // The rows named "word" place a sequence or a bad byte at chosen spots among the first eight
  // bytes: FF in "abcdefg\xFF" is at index 7, the last of them. They matter to code that looks at
  // several bytes at once.
  const Case cases[] = {
      {"empty", "", true, 0},
      {"ascii", "abc", true, U'a'},
      {"two bytes", "\xC3\xA9", true, U'é'},
      {"three bytes", "\xE2\x82\xAC", true, U'€'},
      {"four bytes", "\xF0\x9D\x84\x9E", true, U'\U0001D11E'},
      {"highest", "\xF4\x8F\xBF\xBF", true, U'\U0010FFFF'},
      {"after ascii", "ab\xC3\xA9", true, U'a'},
      {"cut off", "a\xE2\x82", false, 0},
      {"lead alone", "\xC3", false, 0},
      {"overlong two", "\xC0\x80", false, 0},
      {"overlong two C1", "\xC1\xBF", false, 0},
      {"lowest two", "\xC2\x80", true, U'\u0080'},
      {"highest two", "\xDF\xBF", true, U'\u07FF'},
      {"two-byte lead before ascii", "\xC3(a", false, 0},
      {"two bytes inside a word", "abcde\xC3\xA9xyzuvw", true, U'a'},
      {"bad byte last in a word", "abcdefg\xFFxyzuvwst", false, 0},
      {"cut off inside a word", "abcd\xE2\x82xyzuvwst", false, 0},
      {"overlong three", "\xE0\x80\x80", false, 0},
      {"overlong four", "\xF0\x80\x80\x80", false, 0},
      {"surrogate", "\xED\xA0\x80", false, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0},
      {"F5 lead", "\xF5\x80\x80\x80", false, 0},
      {"stray continuation", "a\x80", false, 0},
      {"FF", "\xFF", false, 0},
      {"bad continuation", "\xE2\x28\xA1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValid(c.bytes), c.valid);
    EXPECT_EQ(DecodesToTheEnd(c.bytes), c.valid);
    if (c.valid && !c.bytes.empty()) {
      char32_t cp = 0;
      ASSERT_GT(Decode(c.bytes, cp), 0u);
      EXPECT_EQ(cp, c.first);
    }
  }
  // A long text past the decoder's buffer, invalid only at its very end.
  std::string big(40000, 'x');
  big += "\xC3\xA4";
  EXPECT_TRUE(IsValid(big));
  // The extra C3 opens a two-byte character that gets no second byte, so the fault is the last of
  // 40003 bytes.
  EXPECT_FALSE(IsValid(big + "\xC3"));
}

TEST(Utf8, CodePointsReplaceEachBadByte) {
  EXPECT_EQ(CodePoints("a\xE2\x82\xAC"), U"a€");
  // The literal is split because b is a hex digit: written together, \x82b would be read as one
  // escape.
  EXPECT_EQ(CodePoints("\xE2\x82"
                       "b\xFF"),
            U"\uFFFD\uFFFDb\uFFFD");
  // An overlong pair counts as two bad bytes and gives two replacement characters, not one for the
  // pair.
  EXPECT_EQ(CodePoints("\xC0\x80"), U"\uFFFD\uFFFD");
}

TEST(Utf8, CountCharsCountsLeadBytes) {
  // Seven bytes but six characters, since the continuation byte BC is not counted.
  EXPECT_EQ(CountChars("M\xC3\xBCller"), 6u);
  EXPECT_EQ(CountChars("\xF0\x9D\x84\x9E"), 1u);
  EXPECT_EQ(CountChars("\x80\x80"), 0u);  // stray continuation bytes start nothing
  EXPECT_EQ(CountChars(""), 0u);
}

TEST(Utf8, WhiteSpace) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(IsSpace(c)) << static_cast<unsigned>(c);
  // U+200B comes right after U+200A, the last blank of that range, so it guards the upper bound.
  for (char32_t c : {U'\u200B', U'a', U'\u00FF', U'\u001F', U'\uFEFF', U'\u180E'})
    EXPECT_FALSE(IsSpace(c)) << static_cast<unsigned>(c);

  EXPECT_EQ(SpaceLength(" x"), 1u);
  // The result is a length in bytes, not characters: U+3000 takes three. A caller can cut that
  // many bytes from the front.
  EXPECT_EQ(SpaceLength("\xE3\x80\x80x"), 3u);
  EXPECT_EQ(SpaceLength("x "), 0u);
  EXPECT_EQ(SpaceLength("\xC2"), 0u);  // a cut-off NBSP is no blank
  EXPECT_EQ(SpaceLength(""), 0u);

  struct Case {
    std::string in, out;
  };
  // Trimming removes whole blank characters from both ends and keeps those inside. In
  // "x\xC2\x85\x80" the stray 80 at the end is no blank, so the NEL before it stays too. In
  // "\x80\xC2\xA0" the final NBSP goes and the stray byte remains.
  for (const auto& c : {
           Case{"\xC2\xA0\t x y\r\n\xE3\x80\x80", "x y"},
           Case{"\xC2", "\xC2"},                               // a stray byte is no blank
           Case{" \xE2\x80\x8A\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B is no blank
           Case{"x\xC2\x85\x80", "x\xC2\x85\x80"},             // NEL followed by a stray byte
           Case{"\x80\xC2\xA0", "\x80"},
           Case{" \t ", ""},
           Case{"", ""},
       }) {
    EXPECT_EQ(TrimSpace(c.in), c.out);
  }
}

}  // namespace
}  // namespace orvo::utf8
