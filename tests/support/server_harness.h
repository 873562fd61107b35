#pragma once
// Runs an httpapi::Server on a free loopback port for the length of a test.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "httpapi/server.h"

namespace orvo::testing {

class ServerHarness {
 public:
  // configure runs before listening: register routes, change options.
  template <class Configure>
  explicit ServerHarness(std::filesystem::path uiDir, Configure configure)
      : server_(std::make_unique<httpapi::Server>(0, std::move(uiDir))) {
    configure(*server_);
    server_->OnListening([this](int port) {
      std::lock_guard lk(mu_);
      port_ = port;
      cv_.notify_all();
    });
    thread_ = std::jthread([this](std::stop_token) {
      auto r = server_->ListenAndServe(stop_.get_token());
      std::lock_guard lk(mu_);
      result_ = r;
      if (port_ == 0) port_ = -1;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return port_ != 0; });
  }
  ~ServerHarness() { (void)Stop(); }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  httpapi::Server& server() { return *server_; }

  // Fires the shutdown signal and waits for ListenAndServe to return.
  Result<> Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    return result_.value_or(Result<>{});
  }

 private:
  std::unique_ptr<httpapi::Server> server_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  std::optional<Result<>> result_;
  std::jthread thread_;
};

}  // namespace orvo::testing
