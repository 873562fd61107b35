#pragma once
// A TCP forwarder between the agent and the fake cloud that can cut
// connections with a reset: before the request reaches the cloud, or after
// the cloud answered but before the answer reaches the agent.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvo::chaos {

enum class ResetMode { None, BeforeRequest, AfterReply };

class FaultProxy {
 public:
  explicit FaultProxy(int targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  void SetMode(ResetMode m) { mode_.store(m); }
  long Resets() const { return resets_.load(); }

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  void pipe(int client, Conn* self);

  int target_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<ResetMode> mode_{ResetMode::None};
  std::atomic<long> resets_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace orvo::chaos
