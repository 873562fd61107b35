#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/commands.h"
#include "app/wiring.h"
#include "core/config.h"

int main(int argc, char** argv) {
  orvo::config::LoadRuntimeConfig();
  orvo::app::InstallHooks();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = orvo::app::Dispatch(orvo::app::SelectCommand(args), std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Background services end with the process; skipping static destructors
  // keeps them from running while those threads are still winding down.
  std::_Exit(code);
}
