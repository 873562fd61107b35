/*
 * Create runs in the constructor, so a failure throws before the test sends anything, and Serve
 * then occupies a thread of its own until Shutdown joins it.
 */
#pragma once
// Runs a bare HttpServer with one handler on a free loopback port.

#include <memory>
#include <thread>

#include "net/server.h"

namespace orvo::http {

class RunningServer {
 public:
  RunningServer(ServerOptions options, Handler handler) {
    options.host = "127.0.0.1";
    auto created = HttpServer::Create(options, std::move(handler));
    if (!created) throw std::runtime_error(created.error().message);
    srv_ = std::move(*created);
    thread_ = std::thread([this] { (void)srv_->Serve(); });
  }
  ~RunningServer() {
    if (!stopped_) (void)Shutdown();
  }
  Result<> Shutdown() {
    // Set even if the shutdown below fails, so that the destructor does not repeat a Shutdown the
    // test has already called.
    stopped_ = true;
    auto r = srv_->Shutdown();
    if (thread_.joinable()) thread_.join();
    return r;
  }
  HttpServer& server() { return *srv_; }
  int port() const { return srv_->port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

 private:
  std::unique_ptr<HttpServer> srv_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace orvo::http
