#pragma once
// The shutdown request of the operating system (SIGINT and SIGTERM; the
// console's control events on Windows) as a stop signal that every
// background service receives.

#include <stop_token>
#include <thread>

namespace orvo::platform {

class ShutdownSignal {
 public:
  // Waits for the request on a thread of its own. On Linux SIGINT and
  // SIGTERM are blocked for every thread started afterwards, so create it
  // before any other thread.
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  std::stop_source& source() { return source_; }

 private:
  std::stop_source source_;
  std::jthread waiter_;
};

}  // namespace orvo::platform
