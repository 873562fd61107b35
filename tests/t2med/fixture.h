#pragma once
// A private world for one T2med test: configuration, pin file, protection key
// and logs in a temp folder, no proxy, and a recorder for terminal errors.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "env_guard.h"
#include "t2med/config.h"
#include "t2med/pin.h"
#include "temp_dir.h"

namespace orvo::t2med::testing {

class T2medTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("T2MED_CONFIG_PATH", (dir_ / "proxy" / "t2med.config.json").string());
    env_.Set("ORVO_HOME", (dir_ / "home").string());
    env_.Set("XDG_CONFIG_HOME", (dir_ / "xdg").string());
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env_.Unset(v);
    ResetApsPins();
    SetTerminalErrorReporter([this](const TerminalErrorReport& r) {
      std::lock_guard lk(mu_);
      reports_.push_back(r);
    });
  }
  void TearDown() override { SetTerminalErrorReporter(nullptr); }

  std::vector<TerminalErrorReport> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }

  std::filesystem::path ConfigPath() const { return dir_ / "proxy" / "t2med.config.json"; }

  // Every log line written so far, all scopes and days.
  std::string Logs() const {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_ / "home" / "logs", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) all += orvo::testing::Slurp(it->path());
    return all;
  }

  orvo::testing::TempDir dir_;
  orvo::testing::EnvGuard env_;

 private:
  std::mutex mu_;
  std::vector<TerminalErrorReport> reports_;
};

}  // namespace orvo::t2med::testing
