#pragma once
// The local HTTP/1.1 server: one acceptor, a thread per connection with
// blocking reads and writes, a read-header timeout and no other, a cap on live
// connections, and a graceful shutdown.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "net/http.h"

namespace orvo::http {

struct ServerOptions {
  std::string host = "::";  // all interfaces (IPv4 too); falls back to 0.0.0.0 without IPv6
  int port = 0;             // 0 picks a free port
  std::chrono::milliseconds readHeaderTimeout{15000};
  std::chrono::milliseconds shutdownGrace{10000};
  size_t maxConnections = 512;
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBodyBytes = 48u << 20;
};

class HttpServer {
 public:
  // Binds and listens; fails when the address is taken or not permitted.
  static Result<std::unique_ptr<HttpServer>> Create(const ServerOptions& options, Handler handler);
  ~HttpServer();

  int port() const;
  // Accepts connections until Shutdown; returns no error after a shutdown.
  Result<> Serve();
  // Stops accepting, closes idle connections, gives running requests the
  // grace period, then closes what is left (and reports that as an error).
  Result<> Shutdown();
  // Connections currently open.
  size_t liveConnections() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvo::http
