/*
 * Turns the program's arguments into a Selection, then runs what it names and returns the exit
 * status. SelectCommand only classifies and prints nothing, so an unknown word is reported later
 * by Dispatch, with status 2. Dispatch passes the remaining arguments on to update and staff-code;
 * the other commands ignore them.
 */
#include "app/commands.h"

#include "core/config.h"
#include "kiosk/staff_code.h"
#include "update/update.h"

namespace orvo::app {

Selection SelectCommand(const std::vector<std::string>& args) {
  Selection sel;
  if (args.empty()) {
    // The command keeps its default, Run, here and in the flag case below.
    sel.word = "run";
    return sel;
  }
  const std::string& first = args[0];
  if (first == "-v" || first == "--version") {
    sel.command = Command::Version;
    sel.word = first;
    sel.rest.assign(args.begin() + 1, args.end());
    return sel;
  }
  // For example, "--x y" gives the word "run" and rest {"--x", "y"}, while "update y" gives rest
  // {"y"}. An empty first argument is no flag and ends up as Unknown.
  if (!first.empty() && first[0] == '-') {  // a flag: run, and the flag is not consumed
    sel.word = "run";
    sel.rest = args;
    return sel;
  }
  sel.word = first;
  sel.rest.assign(args.begin() + 1, args.end());
  if (first == "run" || first == "serve") sel.command = Command::Run;
  else if (first == "watchdog" || first == "supervise") sel.command = Command::Watchdog;
  else if (first == "update") sel.command = Command::Update;
  else if (first == "version") sel.command = Command::Version;
  else if (first == "staff-code") sel.command = Command::StaffCode;
  else sel.command = Command::Unknown;
  return sel;
}

int Dispatch(const Selection& sel, std::ostream& out, std::ostream& err) {
  switch (sel.command) {
    case Command::Run: return runServer();
    case Command::Version:
      out << config::ReadLocalVersion(config::OrvoHome()) << "\n";
      return 0;
    case Command::Watchdog: return runWatchdog();
    case Command::Update: return update::runUpdate(sel.rest, out, err);
    case Command::StaffCode: return runStaffCode(sel.rest, out, err);
    case Command::Unknown: break;
  }
  err << "unknown command " << Quote(sel.word) << "\n";
  return 2;
}

int runStaffCode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || args[0] != "reset") {
    err << "usage: orvo-agent staff-code reset\n";
    return 2;
  }
  auto file = config::StaffCodePath();
  auto removed = kiosk::ResetStaffCode(file);
  if (!removed) {
    err << "The staff code could not be removed: " << removed.error().message << "\n";
    return 1;
  }
  // The value tells whether a code existed; both cases return 0, so a repeated reset still
  // succeeds.
  if (*removed)
    out << "Staff code removed (" << file.string() << "). The kiosk asks for a new one when it starts next.\n";
  else
    out << "No staff code is set (" << file.string() << ").\n";
  return 0;
}

}  // namespace orvo::app
