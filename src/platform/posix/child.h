#pragma once
// Linux process plumbing shared by the plain runs and the session start.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/detail.h"

namespace orvo::platform::detail {

// Owns a file descriptor; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The executable that name means: name itself when it holds a slash, else
// the first match on PATH.
std::optional<std::string> findExecutable(std::string_view name);

// Waits for the child (leader of its own process group), reading its output
// pipes (either may be empty) into out and err. At the deadline the whole
// group is killed. Once the child has ended, output still held open by
// programs it left running is read for a short grace time only.
Outcome waitChild(pid_t pid, UniqueFd outPipe, UniqueFd errPipe, std::string& out,
                  std::string& err, std::optional<std::chrono::steady_clock::time_point> deadline);

// The deadline for a time limit; none for zero or less.
std::optional<std::chrono::steady_clock::time_point> deadlineFor(TimeLimit limit);

}  // namespace orvo::platform::detail
