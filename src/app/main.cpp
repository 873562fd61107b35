/*
 * Loads the runtime configuration, installs the hooks and then dispatches the command; if the
 * hooks fail, it exits with 1 before any command runs.
 */
#include <iostream>

#include "app/commands.h"
#include "app/wiring.h"
#include "core/config.h"

int main(int argc, char** argv) {
  orvo::config::LoadRuntimeConfig();
  if (auto wired = orvo::app::InstallHooks(); !wired) {
    std::cerr << wired.error().message << "\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = orvo::app::Dispatch(orvo::app::SelectCommand(args), std::cout, std::cerr);
  // Every background thread has been joined by now.
  return code;
}
