#pragma once
// The agent's one HTTP server: the route multiplexer behind the CORS policy,
// the kiosk UI with its single-page fallback, and the listener's lifecycle.

#include <atomic>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "net/router.h"
#include "net/server.h"

namespace orvo::httpapi {

class Server {
 public:
  // Port from the configuration, UI folder from UIDir().
  Server();
  Server(int port, std::filesystem::path uiDir);

  http::Router& Mux() { return mux_; }
  int Port() const { return port_; }
  const std::filesystem::path& uiDir() const { return uiDir_; }
  // The multiplexer wrapped by the CORS policy.
  http::Handler Handler() const;
  // The head check of the route a request reaches (the guard), with the CORS
  // headers on its refusal.
  http::Admission Admission() const;
  void RegisterStaticAndSPA();

  // Serves until stop fires (graceful shutdown, 10 s grace) or the listener
  // fails (for example the port is taken).
  Result<> ListenAndServe(std::stop_token stop);
  // For tests: options of the listener (timeouts, caps) and a hook that
  // learns the bound port.
  http::ServerOptions& listenerOptions() { return options_; }
  void OnListening(std::function<void(int)> fn) { onListening_ = std::move(fn); }
  // Runs when running requests outlast the shutdown grace, before the
  // listener waits for their handlers to return.
  void OnGraceExpired(std::function<void()> fn) { onGraceExpired_ = std::move(fn); }

  bool originAllowed(std::string_view origin) const;

 private:
  void applyCors(const http::Request& req, http::ResponseWriter& w) const;
  // Answers a request that a page of another site sent: a foreign Host from
  // this machine (421) or a write from a foreign origin (403).
  bool crossesBoundary(const http::Request& req, http::ResponseWriter& w) const;
  // The port callers reach the server on: the bound one once listening.
  int servedPort() const;

  http::Router mux_;
  int port_;
  std::atomic<int> boundPort_{0};
  std::filesystem::path uiDir_;
  http::ServerOptions options_;
  std::function<void(int)> onListening_;
  std::function<void()> onGraceExpired_;
};

bool isAssetRequest(std::string_view path);

}  // namespace orvo::httpapi
