#pragma once
// A process-wide value that other modules install once and tasks read
// concurrently: the steps and reporters that later parts plug in.

#include <mutex>

namespace orvo::sync {

template <class T>
class Hook {
 public:
  void Set(T value) {
    std::lock_guard lk(mu_);
    value_ = std::move(value);
  }
  // A copy, so the caller runs it without the lock.
  T Get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace orvo::sync
