#pragma once
// The tap loop on a fake clock against the fake cloud, in a terminal sandbox.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cloud/cert.h"
#include "fake_clock.h"
#include "fake_cloud.h"
#include "nfc/service.h"
#include "sandbox.h"

namespace orvo::nfc::testing {

inline constexpr const char* kStempelRoute = "POST /api/v1/zeiterfassung/terminal/nfc-stempel";
inline constexpr const char* kToken = "12345678901234567890";

class NfcLoopTest : public ::testing::Test {
 protected:
  NfcLoopTest() { cloud.UseAsBackend(box.env); }
  ~NfcLoopTest() override { StopLoop(); }

  void Enroll() { ASSERT_TRUE(cert::SaveToken(kToken)); }

  void StartLoop(TransportFactory factory) {
    loop_ = std::jthread(
        [this, factory = std::move(factory)](std::stop_token st) { service.run(st, factory); });
  }
  void StopLoop() {
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  // Lets d of fake time pass in steps, each once the loop has gone to sleep.
  void Pass(Clock::duration d, Clock::duration step = std::chrono::milliseconds(50)) {
    for (Clock::duration done{}; done < d; done += step) {
      ASSERT_TRUE(clock.WaitForSleepers(1)) << "the loop does not come to rest";
      clock.Advance(step);
    }
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }

  // Every record of the "nfc" log so far.
  std::string Log() const { return box.Logs("nfc"); }

  orvo::testing::SandboxEnv box;
  orvo::testing::FakeCloud cloud;
  orvo::testing::FakeClock clock;
  Status status{clock};
  EventHub hub{clock};
  Service service{ServiceDeps{.clock = &clock, .status = &status, .hub = &hub}};

 private:
  std::jthread loop_;
};

}  // namespace orvo::nfc::testing
