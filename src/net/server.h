#pragma once
// The local HTTP/1.1 server: one acceptor, a thread per connection with
// blocking reads and writes, deadlines on the request head and on a stalled
// body (none on responses, so event streams stay open), caps on live
// connections that a remote flood cannot take from the terminal's own callers,
// and a graceful shutdown.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "net/http.h"
#include "net/parse.h"

namespace orvo::http {

struct ServerOptions : RequestLimits {
  std::string host = "::";  // all interfaces (IPv4 too); falls back to 0.0.0.0 without IPv6
  int port = 0;             // 0 picks a free port
  std::chrono::milliseconds readHeaderTimeout{15000};
  // A request body that sends no byte for this long ends its connection.
  std::chrono::milliseconds bodyIdleTimeout{30000};
  std::chrono::milliseconds shutdownGrace{10000};
  // Loopback and remote connections are counted apart, each up to
  // maxConnections, so remote callers never hold the room of local ones; one
  // remote address holds at most maxConnectionsPerPeer.
  size_t maxConnections = 512;
  size_t maxConnectionsPerPeer = 64;
  // Request body bytes held at once across all connections. A body that
  // finds no room waits for it as long as a stalled body may, then gets 503.
  size_t maxBodyBytesHeld = 64u << 20;
};

class HttpServer {
 public:
  // Binds and listens; fails when the address is taken or not permitted.
  // admit, when set, sees each request head before its body is read and says
  // how much body the request may bring; without it every request may bring
  // up to maxBodyBytes.
  static Result<std::unique_ptr<HttpServer>> Create(const ServerOptions& options, Handler handler,
                                                    Admission admit = {});
  // Ends what is still open and joins every connection thread; Serve must
  // have returned.
  ~HttpServer();

  int port() const;
  // Accepts connections until Shutdown; returns no error after a shutdown.
  Result<> Serve();
  // Stops accepting, closes idle connections, gives running requests the
  // grace period, then closes what is left (and reports that as an error).
  Result<> Shutdown();
  // Connections currently open.
  size_t liveConnections() const;
  // Request body bytes held under the budget right now.
  size_t bodyBytesHeld() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvo::http
