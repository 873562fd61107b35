#pragma once
// Shared pieces of the sync tests: the terminal's folders in a sandbox, the
// sync folders below it, and the fake cloud behind the proxy URL.

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/util.h"
#include "fake_clock.h"
#include "fake_cloud.h"
#include "outbox/outbox.h"
#include "sandbox.h"
#include "store/store.h"
#include "sync/config.h"
#include "sync/delivery.h"
#include "temp_dir.h"
#include "xdt.h"

namespace orvo::sync::testing {

using orvo::testing::CloudReply;
using orvo::testing::FakeCloud;
using orvo::testing::TempDir;

// The fake cloud behind the proxy URL answers every sync call with 200 "{}"
// unless a test scripts the route.
inline void AnswerEverySyncCall(FakeCloud& cloud) {
  cloud.On("POST /proxy/*", CloudReply::Json(200, json::object()));
}

// The terminal's folders in a sandbox, and the proxy URL.
class SyncEnv : public orvo::testing::SandboxEnv {
 public:
  explicit SyncEnv(const std::string& proxyURL = "http://127.0.0.1:1/proxy") {
    env.Set("ORVO_PROXY_URL", proxyURL);
    std::filesystem::create_directories(Home());
  }

  // A configuration whose folders are below the temp folder.
  Config FolderConfig() const {
    Config cfg;
    cfg.GdtFolder = (dir / "gdt").string();
    cfg.WatchFolder = (dir / "watch").string();
    cfg.ProcessedFolder = (dir / "processed").string();
    return cfg;
  }
};

// Writes bytes to path (replacing it).
inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A store on disk, a worker on it and the fake cloud behind the proxy URL.
// Producers enqueue through target, whose kick does nothing: tests run the
// worker themselves.
class OutboxFixture : public ::testing::Test {
 protected:
  OutboxFixture() : env(cloud.url("/proxy/")), st(storeDir() / "store.json", clock), worker(st, clock) {
    AnswerEverySyncCall(cloud);
    target.store = &st;
    target.kick = [] {};
  }

  // The store's folder, which a test can turn into a plain file: every write
  // of the store then fails, also for root.
  std::filesystem::path storeDir() const { return env.dir / "state"; }
  void BlockStore() {
    std::filesystem::remove_all(storeDir());
    WriteBytes(storeDir(), "a file where the store's folder should be");
  }
  void UnblockStore() {
    std::filesystem::remove(storeDir());
    std::filesystem::create_directories(storeDir());
  }

  FakeCloud cloud;
  SyncEnv env;
  orvo::testing::FakeClock clock;
  store::Store st;
  outbox::Worker worker;
  OutboxTarget target;
};

using orvo::testing::XdtLine;

// A patient call in ISO 8859-15 ("Müller", "Jürgen").
inline std::string PatientCallLatin() {
  return XdtLine("8000", "6302") + XdtLine("3000", "42") + XdtLine("3101", "M\xFCller") +
         XdtLine("3102", "J\xFCrgen") + XdtLine("3103", "01021980");
}

inline std::string OutboundOrder(std::string_view email = "a@b.de") {
  return XdtLine("8000", "6302") + XdtLine("8315", "ORVO") + XdtLine("8316", "T2MD") + XdtLine("3000", "77") +
         XdtLine("3101", "Schmidt") + XdtLine("3102", "Anna") + XdtLine("3103", "24121970") +
         XdtLine("3619", email);
}

}  // namespace orvo::sync::testing
