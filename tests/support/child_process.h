#pragma once
// Starts a program (usually the real orvo-agent binary) with its own
// environment, output captured to files, for integration tests.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvo::testing {

class ChildProcess {
 public:
  // env entries replace or add to the test's own environment; an empty value removes the variable.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::filesystem::path& outDir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  void Signal(int sig);
  // Whether it has not ended yet (an ended child's status is kept for Wait).
  bool Running();
  // The exit status, or nullopt when it did not end in time (it is then killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Polls url until it answers 200 or the timeout passes.
bool WaitForHTTP(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace orvo::testing
