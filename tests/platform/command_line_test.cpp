/*
 * Checks the text of a Windows command line built from separate arguments, first one argument at a
 * time and then as a whole line.
 */
#include <gtest/gtest.h>

#include "platform/process.h"

namespace orvo::platform {
namespace {

TEST(QuoteCmdArg, FollowsTheWindowsParserRules) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\dir\file.txt)", R"(C:\dir\file.txt)"},  // backslashes alone stay
      {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\a b\\)", R"("C:\a b\\\\")"},
      {R"(x\\"y)", R"("x\\\\\"y")"},  // two backslashes before a quote: 2n+1
      {"tab\there", "\"tab\there\""},
      {R"(a\\b c)", R"("a\\b c")"},  // backslashes not before a quote stay n
  };
  for (const auto& c : cases) EXPECT_EQ(quoteCmdArg(c.arg), c.want) << c.arg;
}

TEST(BuildCommandLine, QuotesProgramAndEveryArgument) {
  // An empty argument must appear as "" or the program would receive one argument fewer.
  EXPECT_EQ(buildCommandLine(R"(C:\Program Files\Tool\t.exe)", {"-x", "", R"(a"b)", "C:\\d e\\"}),
            R"("C:\Program Files\Tool\t.exe" -x "" "a\"b" "C:\d e\\")");
  EXPECT_EQ(buildCommandLine("prog", {}), "prog");
}

}  // namespace
}  // namespace orvo::platform
