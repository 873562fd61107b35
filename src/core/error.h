#pragma once
// Error values of the agent: a code that says whether a retry can help and the
// message text that callers match and show.

#include <expected>
#include <string>
#include <utility>

namespace orvo {

enum class ErrorCode {
  Unknown,
  InvalidArgument,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  Unavailable,       // worth a retry
  DeadlineExceeded,  // worth a retry
  Internal,
};

struct Error {
  ErrorCode code = ErrorCode::Unknown;
  std::string message;

  bool Retryable() const {
    return code == ErrorCode::Unavailable || code == ErrorCode::DeadlineExceeded;
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error{code, std::move(message)});
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace orvo
