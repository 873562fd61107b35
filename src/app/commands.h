#pragma once
// Command word dispatch of the orvo-agent program.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/quote.h"
#include "net/router.h"

namespace orvo::app {

enum class Command { Run, Watchdog, Update, Version, StaffCode, Unknown };

struct Selection {
  Command command = Command::Run;
  std::string word;               // the command word as given
  std::vector<std::string> rest;  // arguments after the command word
};

Selection SelectCommand(const std::vector<std::string>& args);

// Go-style double-quoted form of a word: "a\"b", control bytes escaped.
using quote::Quote;

// Runs the selected activity; returns the process exit status.
int Dispatch(const Selection& sel, std::ostream& out, std::ostream& err);

// The server activity; returns when the shutdown signal fired or the listener failed.
int runServer();

// "staff-code reset": removes the kiosk's staff code, so that the kiosk asks
// for a new one. 0 when removed or none was set, 1 when it could not be
// removed, 2 for any other subcommand.
int runStaffCode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The supervisor activity; returns when the shutdown signal fired.
int runWatchdog();

// GET/any /health: ok, setupCompleted, syncEnabled, version. The version is
// the one installed when the server started (read once by the caller), so
// that a server still running after its installation was replaced does not
// claim the new version.
http::Handler healthHandler(std::string version);

}  // namespace orvo::app
