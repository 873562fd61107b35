#pragma once
// A private world for one FHIR test: configuration, pins, protection key and
// logs in a temp folder, the fake cloud as the backend with a terminal
// credential, a TLS fake of T2med's FHIR endpoint, and the sessions on a fake
// clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/cert.h"
#include "core/config.h"
#include "fake_aps.h"
#include "fake_clock.h"
#include "fake_cloud.h"
#include "fhir/detail.h"
#include "sandbox.h"
#include "t2med/pin.h"
#include "temp_dir.h"

namespace orvo::fhir::testing {

inline constexpr const char* kApiKey = "fhir-key-5d1e";
inline constexpr const char* kToken = "oauth-tok-93b2";
inline constexpr const char* kTerminalToken = "terminal-cred-77aa";

class FhirTest : public ::testing::Test, public orvo::testing::SandboxEnv {
 protected:
  void SetUp() override {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                          "FHIR_POLL_INTERVAL_MS", "FHIR_KEY_SYNC_INTERVAL_MIN"})
      env.Unset(v);
    env.Set("ORVO_WEB_BASE_URL", "https://web.orvo.test/");
    cloud_.UseAsBackend(env);
    ASSERT_TRUE(cert::SaveToken(kTerminalToken));
    t2med::ResetApsPins();
    ClearSessionsForTesting();
    SetSessionClockForTesting(&clock_);
    SetResolverForTesting(nullptr);
  }
  void TearDown() override {
    SetSessionClockForTesting(nullptr);
    SetResolverForTesting(nullptr);
    ClearSessionsForTesting();
  }

  std::filesystem::path ConfigPath() const { return config::FhirConfigPath(); }
  void WriteConfig(const json& raw) const {
    std::filesystem::create_directories(ConfigPath().parent_path());
    std::ofstream(ConfigPath()) << raw.dump(2);
  }
  // A ready configuration that allows the fake FHIR endpoint.
  void WriteReadyConfig() const {
    WriteConfig({{"apiKey", kApiKey}, {"allowedFhirHosts", {aps_.hostPort()}}});
  }
  json ReadConfigFile() const { return json::parse(orvo::testing::Slurp(ConfigPath()), nullptr, false); }

  std::string Base() const { return "https://" + aps_.hostPort() + "/fhir"; }


  orvo::testing::FakeClock clock_;
  orvo::testing::FakeCloud cloud_;
  orvo::testing::FakeAps aps_;  // T2med's FHIR endpoint
};

}  // namespace orvo::fhir::testing
