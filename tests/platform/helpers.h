#pragma once
// Test helpers for the platform tests. The test program doubles as the child
// program the run tests start: "--child <mode> ..." does one small thing.

#include <memory>
#include <string>
#include <vector>

namespace orvo::platform::testing {

// The path of this test program.
std::string SelfPath();

// The arguments this process received, as UTF-8, without the program name.
std::vector<std::string> OwnArguments(int argc, char** argv);

// Arguments that make this program act as a child: Child("exit", "3").
template <class... A>
std::vector<std::string> Child(A... args) {
  return {"--child", std::string(args)...};
}

// Runs the child modes; returns the exit code.
int ChildMain(const std::vector<std::string>& args);

// Keeps Protect's per-user state inside the test (on Linux a key folder of
// its own); a no-op where the operating system keeps that state.
class ProtectIsolation {
 public:
  ProtectIsolation();
  ~ProtectIsolation();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvo::platform::testing
