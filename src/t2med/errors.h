#pragma once
// The failures of T2med operations. The kiosk routes answer a failing APS
// business status differently from everything else, so the two APS shapes
// keep their fields.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/json.h"

namespace orvo::t2med {

// The APS answered with a failing business statusCode.
struct T2medError {
  std::int64_t StatusCode = 0;
  std::string StatusText;  // from t2medResponseText
  std::string Operation;   // the APS operation, e.g. "stationanmelden"

  // "T2med <op> failed (statusCode=<code>)" plus ": <StatusText>" if any.
  std::string message() const;
};

// The request gave no usable 2xx reply. Status is 0 when no response came.
struct transportError {  // NOLINT(readability-identifier-naming): the error value's established name
  int Status = 0;
  std::string Message;
  // Whether a retry may help (time limit or connection failure).
  ErrorCode code = ErrorCode::Unavailable;

  const std::string& message() const { return Message; }
};

// One failure of a T2med operation: a business status, a transport failure,
// or a plain error such as a missing field.
class Failure {
 public:
  Failure(T2medError e) : v_(std::move(e)) {}
  Failure(transportError e) : v_(std::move(e)) {}
  Failure(Error e) : v_(std::move(e)) {}

  std::string message() const;
  const T2medError* business() const { return std::get_if<T2medError>(&v_); }
  const transportError* transport() const { return std::get_if<transportError>(&v_); }
  // The generic error value: business failures are InvalidArgument.
  Error ToError() const;

 private:
  std::variant<Error, T2medError, transportError> v_;
};

template <class T = void>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> Unexpected(Failure f) {
  return std::unexpected<Failure>(std::move(f));
}

// A plain failure with message, such as a missing field.
inline std::unexpected<Failure> Refused(std::string message) {
  return Unexpected(Error{ErrorCode::InvalidArgument, std::move(message)});
}

// The non-blank texts of statusText, message, meldung, fehlermeldung,
// fehlertext, beschreibung and detail, trimmed, joined with " — ".
std::string t2medResponseText(const json& reply);

// statusCode 0 and 512 (card already processed) pass, as does a reply
// without statusCode; any other code is a T2medError for operation.
Outcome<> assertT2medOk(const json& reply, std::string_view operation);

}  // namespace orvo::t2med
