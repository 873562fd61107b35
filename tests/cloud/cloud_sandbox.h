#pragma once
// A terminal in a temp folder: install root, vendor folders and sync
// configuration below it, the backend settings pointing at a fake cloud.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cloud/cert.h"
#include "fake_cloud.h"
#include "http_call.h"
#include "sandbox.h"
#include "sync/config.h"

namespace orvo::testing {

class CloudSandbox : public SandboxEnv {
 public:
  CloudSandbox() { cloud.UseAsBackend(env); }

  // An enrolled terminal with its sync setup completed.
  void Enroll() const {
    ASSERT_TRUE(cert::SaveToken("12345678901234567890"));
    sync::Config cfg;
    cfg.SetupCompleted = true;
    ASSERT_TRUE(sync::SaveConfig(cfg));
  }
  // Credential gone and sync setup reset.
  bool Purged() const { return cert::LoadToken().empty() && !sync::LoadConfig().SetupCompleted; }

  // Where SaveToken writes when nothing else is configured.
  std::filesystem::path tokenFile() const { return ProxyConfigDir() / "certificate-token.json"; }

  // Every record of one log scope file (e.g. "proxy.log"), all days.
  std::string Log(const std::string& file) const {
    std::string out;
    std::error_code ec;
    for (const auto& day : std::filesystem::directory_iterator(Home() / "logs", ec))
      out += Slurp(day.path() / file);
    return out;
  }

  FakeCloud cloud;
};

}  // namespace orvo::testing
