/*
 * Checks how an argument list becomes a command with its remaining arguments, how an unknown word
 * ends in a quoted message and status 2, and that the hooks connect at start.
 */
#include "app/commands.h"
#include "app/wiring.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvo::app {
namespace {

TEST(Commands, SelectsTheCommandWord) {
  using V = std::vector<std::string>;
  struct Case { V args; Command cmd; V rest; };
  // A recognised word is dropped from rest. A leading dash that is no version flag means the
  // default command, so that argument stays: "--port=1" runs with rest {"--port=1"}.
  for (const Case& c : {Case{{}, Command::Run, {}}, {{"run"}, Command::Run, {}}, {{"serve", "x"}, Command::Run, {"x"}},
                        {{"--port=1"}, Command::Run, {"--port=1"}}, {{"-x", "y"}, Command::Run, {"-x", "y"}},
                        {{"-v"}, Command::Version, {}}, {{"--version"}, Command::Version, {}},
                        {{"version"}, Command::Version, {}}, {{"watchdog"}, Command::Watchdog, {}},
                        {{"supervise"}, Command::Watchdog, {}}, {{"update", "--force"}, Command::Update, {"--force"}},
                        {{"staff-code", "reset"}, Command::StaffCode, {"reset"}},
                        {{"frob"}, Command::Unknown, {}}, {{""}, Command::Unknown, {}}}) {
    Selection s = SelectCommand(c.args);
    EXPECT_EQ(s.command, c.cmd) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(s.rest, c.rest);
  }
}

TEST(Commands, UnknownWordIsQuotedAndExits2) {
  std::ostringstream out, err;
  EXPECT_EQ(Dispatch(SelectCommand({"fr\"ob\n"}), out, err), 2);
  EXPECT_EQ(err.str(), "unknown command \"fr\\\"ob\\n\"\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(Quote(""), "\"\"");
  // The letter z is no hex digit, so the escape ends after 01 and the input has three characters.
  EXPECT_EQ(Quote("a\x01z"), "\"a\\x01z\"");
  // UTF-8 text passes unescaped.
  EXPECT_EQ(Quote("Grüße"), "\"Grüße\"");
}

// Every hook and outbox kind that a module of the program declares is
// connected at start.
TEST(Wiring, TheProgramConnectsEverythingItDeclares) {
  auto wired = InstallHooks();
  EXPECT_TRUE(wired) << wired.error().message;
}

}  // namespace
}  // namespace orvo::app
