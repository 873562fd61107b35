#pragma once
// Running external programs: hidden or visible, with captured output and a
// time limit, and in the session of the user at the console. No argument ever
// passes through a shell; each one reaches the program as it is.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvo::platform {

// Texts callers match.
inline constexpr std::string_view kTimedOut = "command timed out";
inline constexpr std::string_view kNoInteractiveSession =
    "keine interaktive Benutzersitzung verfügbar";

// At most this much of each output stream is kept; the rest is read and
// dropped so that a chatty program never blocks on a full pipe.
inline constexpr std::size_t kMaxCapturedOutput = 4 << 20;

struct RunResult {
  bool success = false;        // exit status 0 within the time limit
  std::string stdout_text;     // trimmed of surrounding white space
  std::string stderr_text;     // trimmed of surrounding white space
  std::optional<Error> error;  // none on success
};

// What a failed run said: the non-empty ones of standard error, standard
// output and the error's message, each trimmed, joined with single blanks.
std::string FailureText(const RunResult& r);

// A time limit of zero or less means no limit.
using TimeLimit = std::chrono::milliseconds;

// Runs program (looked up on the search path when it has no directory part)
// with a hidden window, standard input empty, output captured. At the limit
// the program and everything it started are killed: "command timed out".
// A non-zero exit gives "exit status <code>".
RunResult Run(TimeLimit limit, std::string_view program, const std::vector<std::string>& args);

// The same with a normal window (on Linux there is no window to hide).
RunResult RunVisible(TimeLimit limit, std::string_view program,
                     const std::vector<std::string>& args);

// The PowerShell executable: on Windows powershell.exe below %SystemRoot%
// when it exists, else "powershell.exe"; on Linux the pwsh found on PATH,
// else "pwsh".
std::string PowerShellPath();

// Runs script with PowerShell: -NoProfile -NonInteractive -ExecutionPolicy
// Bypass -Command <script>. Fails clearly where PowerShell is not installed.
RunResult RunPowerShell(TimeLimit limit, std::string_view script);

// Starts a program that must show a window to the user at the console. From
// a service (Windows session 0, on Linux a root process) it starts in the
// active console session as that user, capturing nothing; fails with
// "keine interaktive Benutzersitzung verfügbar" when nobody is logged on.
// From an interactive process it is RunVisible.
RunResult RunInActiveSession(TimeLimit limit, std::string_view program,
                             const std::vector<std::string>& args);

// Gives a file that a program started with RunInActiveSession is to write to
// the account that program runs as: a root process on Linux hands it to the
// console user (its mode stays, so no other account can write it); a process
// that runs the program as itself, and Windows, leave it as it is. Fails like
// RunInActiveSession when nobody is logged on.
Result<> GiveToSessionUser(const std::string& path);

// The quoting that the standard Windows command-line parser reverses.
std::string quoteCmdArg(std::string_view arg);
// Program and arguments, each quoted, joined with single blanks.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace orvo::platform
