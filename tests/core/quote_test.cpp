/*
 * Checks that Quote wraps text in double quotes and escapes quotes, backslashes and control
 * characters, while UTF-8 letters stay as they are.
 */
#include "core/quote.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(Quote, EscapesAsGoQuotesText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The explicit length 3 is needed because the text begins with a NUL byte, which would otherwise
  // end it at once.
  for (Case c : {Case{"", R"("")"}, {"a\"b\\c", R"("a\"b\\c")"}, {"\n\r\t", R"("\n\r\t")"},
                 {"\a\b\f\v", R"("\a\b\f\v")"}, {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
                 {"Grüße", "\"Grüße\""}}) {
    EXPECT_EQ(quote::Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvo
