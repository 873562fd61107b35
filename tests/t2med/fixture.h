#pragma once
// A private world for one T2med test: configuration, pin file, protection key
// and logs in a temp folder, no proxy, and a recorder for terminal errors.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox.h"
#include "t2med/config.h"
#include "t2med/pin.h"
#include "temp_dir.h"

namespace orvo::t2med::testing {

class T2medTest : public ::testing::Test, public orvo::testing::SandboxEnv {
 protected:
  void SetUp() override {
    env.Set("T2MED_CONFIG_PATH", ConfigPath().string());
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.Unset(v);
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

  std::filesystem::path ConfigPath() const { return dir / "proxy" / "t2med.config.json"; }


 private:
  std::mutex mu_;
  std::vector<TerminalErrorReport> reports_;
};

}  // namespace orvo::t2med::testing
