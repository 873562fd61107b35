/*
 * Tests Base64 coding and the sealing of text with Protect and Unprotect. A sealed value is Base64
 * text behind a prefix, and text without that prefix is returned unchanged, so the tests cover
 * both the way there and back and values that carry the prefix but cannot be opened.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/base64.h"

namespace orvo::platform {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  struct Case {
    // The lengths 1, 2 and 3 give two, one and no padding signs. The last row needs its explicit
    // length because it starts with a zero byte.
    std::string bytes, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  }
  for (std::string bad :
       {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm=v", "Zm9v\n", "====", "-_8="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

// The isolation is a member, so it is in place before each test body makes its first call.
class ProtectTest : public ::testing::Test {
  testing::ProtectIsolation isolation_;
};

TEST_F(ProtectTest, RoundTripsUnderTheSameAccount) {
  for (std::string plain :
       {std::string("x"), std::string("geheim-API-Schl\xc3\xbcssel"), std::string(5000, 'k')}) {
    auto sealed = Protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_TRUE(IsProtected(*sealed));
    // A single letter such as "x" can turn up in the sealed text by chance, so only longer texts
    // are searched for.
    if (plain.size() > 4) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);  // not in the clear
    }
    auto back = Unprotect(*sealed);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(ProtectTest, EmptyTextIsRefused) {
  auto sealed = Protect("");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().code, ErrorCode::InvalidArgument);
}

TEST_F(ProtectTest, PlainTextPassesThroughAndBrokenValuesFail) {
  EXPECT_EQ(Unprotect("plain").value_or("?"), "plain");
  EXPECT_EQ(Unprotect("").value_or("?"), "");
  EXPECT_EQ(Unprotect("dpapi:abc").value_or("?"), "dpapi:abc");  // the prefix is case-sensitive
  auto good = Protect("secret");
  ASSERT_TRUE(good);
  std::string tampered = *good;
  // Six from the end is before the last group of four, so it is never padding. The text stays
  // valid Base64 and only the sealed bytes differ.
  tampered[tampered.size() - 6] = tampered[tampered.size() - 6] == 'A' ? 'B' : 'A';
  for (std::string bad : {std::string("DPAPI:"), std::string("DPAPI:not base64!"),
                          std::string("DPAPI:AAAA"), tampered}) {
    EXPECT_FALSE(Unprotect(bad)) << bad;
  }
}

// A bare "DPAPI:" counts as protected here although Unprotect refuses it: this check does not look
// at what follows.
TEST(IsProtected, LooksOnlyAtThePrefix) {
  EXPECT_TRUE(IsProtected("DPAPI:"));
  EXPECT_TRUE(IsProtected("DPAPI:AAAA"));
  EXPECT_FALSE(IsProtected("DPAPI"));
  EXPECT_FALSE(IsProtected(" DPAPI:AAAA"));
  EXPECT_FALSE(IsProtected(""));
}

}  // namespace
}  // namespace orvo::platform
