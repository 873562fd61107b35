#pragma once
// A share without a file server: the tool runner records every program run
// and answers from a script; its mount.cifs "mounts" by creating the mount
// point, so the share's folders are plain folders below the mount root.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/smb.h"
#include "sync_fixture.h"

namespace orvo::sync::testing {

struct ToolCall {
  std::string program;
  std::vector<std::string> args;
  std::string credentials;  // mount.cifs: the credentials file as it was during the call
};

class FakeTools {
 public:
  explicit FakeTools(ShareTools set = ShareTools::Cifs) {
    SetToolRunnerForTesting(
        [this](platform::TimeLimit, std::string_view program, const std::vector<std::string>& args) {
          return run(std::string(program), args);
        },
        set);
  }
  ~FakeTools() { SetToolRunnerForTesting({}, ShareTools::Cifs); }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // The answer for a program; unscripted programs succeed.
  void Answer(const std::string& program, platform::RunResult r) {
    std::lock_guard lk(mu_);
    answers_[program] = std::move(r);
  }
  std::vector<ToolCall> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> Programs() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.program + (c.args.empty() ? "" : " " + c.args[0]));
    return out;
  }

 private:
  platform::RunResult run(const std::string& program, const std::vector<std::string>& args) {
    ToolCall call{program, args, {}};
    platform::RunResult r;
    r.success = true;
    {
      std::lock_guard lk(mu_);
      if (auto it = answers_.find(program); it != answers_.end()) r = it->second;
    }
    if (program == "mount.cifs") {
      for (const auto& a : args) {
        if (a.starts_with("credentials=")) {
          auto text = util::ReadFile(a.substr(12));
          call.credentials = text ? *text : "<missing>";
        }
      }
      if (r.success) std::filesystem::create_directories(args.at(1));
    }
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    return r;
  }

  std::mutex mu_;
  std::map<std::string, platform::RunResult> answers_;
  std::vector<ToolCall> calls_;
};

inline platform::RunResult Failed(std::string stderrText, std::string error = "exit status 32") {
  platform::RunResult r;
  r.stderr_text = std::move(stderrText);
  r.error = Error{ErrorCode::Unknown, std::move(error)};
  return r;
}

}  // namespace orvo::sync::testing
