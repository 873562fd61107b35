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

// std::expected with Error, marked [[nodiscard]]: a caller that drops a
// Result drops a failure, so the compiler warns. A class rather than an alias
// because the attribute only takes effect on the returned class type itself.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

inline std::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error{code, std::move(message)});
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace orvo
