/*
 * Thin entry points that all end in detail::runProgram and differ only in the window they ask for.
 * RunPowerShell goes through Run, with the whole script as one argument, so its time limit and
 * captured output work the same way.
 */
#include "platform/detail.h"
#include "platform/process.h"

namespace orvo::platform {

RunResult Run(TimeLimit limit, std::string_view program, const std::vector<std::string>& args) {
  return detail::runProgram(limit, program, args, detail::Window::Hidden);
}

RunResult RunVisible(TimeLimit limit, std::string_view program,
                     const std::vector<std::string>& args) {
  return detail::runProgram(limit, program, args, detail::Window::Normal);
}

RunResult RunPowerShell(TimeLimit limit, std::string_view script) {
  return Run(limit, PowerShellPath(),
             {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
              std::string(script)});
}

}  // namespace orvo::platform
