#pragma once
// Pieces shared between the portable code and the posix/ and windows/
// implementations. Not for use outside src/platform and its tests.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace orvo::platform::detail {

// Seals and unseals bytes for the current user account.
Result<std::string> sealForUser(std::string_view plain);
Result<std::string> unsealForUser(std::string_view sealed);

// How a program should appear on the desktop.
enum class Window { Hidden, Normal };

// The one run operation behind Run, RunVisible and RunPowerShell.
RunResult runProgram(TimeLimit limit, std::string_view program,
                     const std::vector<std::string>& args, Window window);

// Error when the program or an argument holds a NUL character, which no
// operating system can pass on.
Result<> checkArguments(std::string_view program, const std::vector<std::string>& args);

// How long output is still read after the program ended, for programs it
// left running that hold the pipes open, and after a time-out kill.
inline constexpr std::chrono::milliseconds kDrainAfterExit{500};
inline constexpr std::chrono::milliseconds kDrainAfterKill{100};

// Appends chunk to buf without letting buf grow past kMaxCapturedOutput.
void appendCapped(std::string& buf, std::string_view chunk);

// How a run ended.
struct Outcome {
  enum class Kind { Exited, Signaled, TimedOut } kind = Kind::Exited;
  int64_t code = 0;  // exit status or signal number
};

// The RunResult for captured output and how the program ended.
RunResult finishRun(std::string_view out, std::string_view err, Outcome outcome);
// s without surrounding white space.
std::string trimmedText(std::string_view s);

// A RunResult that carries only an error.
RunResult failedRun(Error error);

}  // namespace orvo::platform::detail
