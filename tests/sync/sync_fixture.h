#pragma once
// Shared pieces of the sync tests: an isolated environment (temp folders for
// the agent's state and the sync folders) and a small local cloud that
// records what the sync sends to it.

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
#include "env_guard.h"
#include "fake_clock.h"
#include "xdt.h"
#include "net/server.h"
#include "outbox/outbox.h"
#include "store/store.h"
#include "sync/config.h"
#include "sync/delivery.h"
#include "temp_dir.h"

namespace orvo::sync::testing {

using orvo::testing::EnvGuard;
using orvo::testing::TempDir;

struct Received {
  std::string method, path, body;
  http::Headers headers;
};

// A local HTTP server standing in for the proxy route: every request is
// recorded and answered with the status scripted for its path (200 else).
class LocalCloud {
 public:
  LocalCloud() {
    http::ServerOptions opt;
    opt.host = "127.0.0.1";
    auto s = http::HttpServer::Create(opt, [this](const http::Request& r, http::ResponseWriter& w) {
      int status = 200;
      {
        std::lock_guard lk(mu_);
        received_.push_back({r.method, r.path, r.body, r.headers});
        if (auto it = status_.find(r.path); it != status_.end()) status = it->second;
        cv_.notify_all();
      }
      w.WriteHeader(status);
      w.Write("{}");
    });
    server_ = std::move(*s);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LocalCloud() {
    (void)server_->Shutdown();
    thread_.join();
  }

  // The value for ORVO_PROXY_URL: requests arrive as /proxy/api/v1/...
  std::string proxyURL() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/proxy/";
  }

  void SetStatus(const std::string& path, int status) {
    std::lock_guard lk(mu_);
    status_[path] = status;
  }
  std::vector<Received> Requests(const std::string& path = "") const {
    std::lock_guard lk(mu_);
    std::vector<Received> out;
    for (const auto& r : received_)
      if (path.empty() || r.path == path) out.push_back(r);
    return out;
  }
  // Waits (real time) until path has at least n requests.
  bool WaitFor(const std::string& path, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t c = 0;
      for (const auto& r : received_) c += r.path == path;
      return c >= n;
    });
  }

 private:
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::map<std::string, int> status_;
};

// The agent's state folders below a temp folder, and the proxy URL.
class SyncEnv {
 public:
  explicit SyncEnv(const std::string& proxyURL = "http://127.0.0.1:1/proxy") {
    env.Set("LOCALAPPDATA", (tmp / "appdata").string());
    env.Set("PROGRAMDATA", (tmp / "programdata").string());
    env.Set("ORVO_HOME", (tmp / "home").string());
    env.Unset("CERTIFICATE_TOKEN_PATH");
    env.Set("ORVO_PROXY_URL", proxyURL);
    std::filesystem::create_directories(tmp / "home");
  }

  // A configuration whose folders are below the temp folder.
  Config FolderConfig() const {
    Config cfg;
    cfg.GdtFolder = (tmp / "gdt").string();
    cfg.WatchFolder = (tmp / "watch").string();
    cfg.ProcessedFolder = (tmp / "processed").string();
    return cfg;
  }

  TempDir tmp;
  EnvGuard env;
};

// Writes bytes to path (replacing it).
inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A store on disk, a worker on it and a local cloud behind the proxy URL.
// Producers enqueue through target, whose kick does nothing: tests run the
// worker themselves.
class OutboxFixture : public ::testing::Test {
 protected:
  OutboxFixture() : env(cloud.proxyURL()), st(storeDir() / "store.json", clock), worker(st, clock) {
    target.store = &st;
    target.kick = [] {};
  }

  // The store's folder, which a test can turn into a plain file: every write
  // of the store then fails, also for root.
  std::filesystem::path storeDir() const { return env.tmp / "state"; }
  void BlockStore() {
    std::filesystem::remove_all(storeDir());
    WriteBytes(storeDir(), "a file where the store's folder should be");
  }
  void UnblockStore() {
    std::filesystem::remove(storeDir());
    std::filesystem::create_directories(storeDir());
  }

  LocalCloud cloud;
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
