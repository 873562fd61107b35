#pragma once
// A process-wide value that one module installs at program start and others
// read concurrently: the steps and reporters that connect modules which may
// not depend on each other.
//
// A hook constructed with a name must be set before the program serves: the
// start-up check (core/wiring.h) names it when it is not. A hook without a
// name is optional; unset, it holds T's empty value.

#include <mutex>
#include <string_view>

#include "core/wiring.h"

namespace orvo {

template <class T>
class Hook {
 public:
  Hook() = default;
  explicit Hook(std::string_view requiredName) {
    wiring::Declare(requiredName, [this] {
      std::lock_guard lk(mu_);
      return set_;
    });
  }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  void Set(T value) {
    std::lock_guard lk(mu_);
    value_ = std::move(value);
    set_ = true;
  }
  // A copy, so the caller runs it without the lock.
  T Get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
  bool set_ = false;
};

}  // namespace orvo
