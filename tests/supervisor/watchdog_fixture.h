#pragma once
// A watchdog with fake probes and actions on a fake clock: the agent's health,
// the browser and the kiosk status are plain fields, every action is counted,
// and a pause within a tick moves the clock instead of sleeping.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "fake_clock.h"
#include "sandbox.h"
#include "supervisor/watchdog.h"

namespace orvo::supervisor {

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    options_.rebootStatePath = box_.Home() / ".watchdog-reboot-state.json";
    options_.checkInterval = std::chrono::seconds(10);
  }

  Operations fakeOps() {
    Operations ops;
    ops.checkHealth = [this](const std::string& url) -> Result<> {
      EXPECT_EQ(url, options_.healthURL);
      ++healthChecks_;
      if (healthy_) return {};
      return Fail(ErrorCode::Unavailable, "HTTP 503 after 2ms");
    };
    ops.isEdgeRunning = [this] { return edge_.load(); };
    ops.fetchKioskStatus = [this](const std::string& url) {
      EXPECT_EQ(url, options_.kioskStatusURL);
      ++kioskFetches_;
      return kiosk_;
    };
    ops.restartService = [this] {
      serviceRestartTimes_.push_back(clock_.SteadyNow());
      if (restartHeals_) healthy_ = true;
    };
    ops.startEdgeKiosk = [this] {
      ++edgeStarts_;
      if (startRunsEdge_) edge_ = true;
    };
    ops.restartEdgeKiosk = [this] { ++edgeRestarts_; };
    ops.reboot = [this] { ++reboots_; };
    ops.sleep = [this](Clock::duration d) {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      clock_.Advance(d);
      return true;
    };
    return ops;
  }

  Watchdog make() { return Watchdog(options_, fakeOps(), clock_); }

  // The records of the watchdog's log with this message.
  std::vector<json> logged(const std::string& message) const {
    std::vector<json> out;
    std::error_code ec;
    for (const auto& day : std::filesystem::directory_iterator(box_.Home() / "logs", ec)) {
      std::string text = testing::Slurp(day.path() / "watchdog.log");
      size_t pos = 0;
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        json rec = json::parse(text.substr(pos, nl - pos), nullptr, false);
        if (rec.is_object() && rec["message"] == message) out.push_back(rec);
        pos = nl == std::string::npos ? text.size() : nl + 1;
      }
    }
    return out;
  }

  // The level and meta of the one record with this message, as
  // "warn {...}"; the count when there is not exactly one.
  std::string onlyRecord(const std::string& message) const {
    auto records = logged(message);
    if (records.size() != 1) return std::to_string(records.size()) + " records";
    return records[0]["level"].get<std::string>() + " " + DumpJSON(records[0]["meta"]);
  }

  std::string stateFile() const { return testing::Slurp(options_.rebootStatePath); }

  testing::SandboxEnv box_;
  testing::FakeClock clock_;
  Options options_;

  std::atomic<bool> healthy_{true};
  std::atomic<bool> edge_{true};
  std::optional<KioskStatus> kiosk_;
  bool restartHeals_ = false;
  bool startRunsEdge_ = false;

  std::atomic<int> healthChecks_{0};
  std::atomic<int> kioskFetches_{0};
  std::vector<Clock::steady_point> serviceRestartTimes_;
  int edgeStarts_ = 0;
  int edgeRestarts_ = 0;
  int reboots_ = 0;
  std::vector<std::chrono::seconds> sleeps_;
};

}  // namespace orvo::supervisor
