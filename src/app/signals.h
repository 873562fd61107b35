#pragma once
// The shutdown request of the operating system (SIGINT, SIGTERM) as a stop
// signal that every background service receives.

#include <stop_token>
#include <thread>

namespace orvo::app {

class ShutdownSignal {
 public:
  // Blocks SIGINT and SIGTERM for every thread started afterwards and waits
  // for them on a thread of its own. Create it before any other thread.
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

}  // namespace orvo::app
