#pragma once
// Waits for something that another thread or process makes true.

#include <chrono>
#include <thread>

namespace orvo::testing {

// Polls pred every few milliseconds until it holds or the timeout passes;
// returns its last answer.
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvo::testing
