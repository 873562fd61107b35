#pragma once
// The business status codes of T2med's self-check-in API with their German
// texts for the audit trail and the setup screens.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvo::t2med {

struct ErrorInfo {
  int Code = 0;
  std::string_view Level;    // "ok", "error" or "warning"
  std::string_view Title;    // short title
  std::string_view Message;  // one sentence
  std::string_view Hint;     // advice, possibly empty
  std::optional<int> Step;   // the setup step (1 to 4) a hint refers to
};

// The entry of a status code, or nullopt for a code not in the table.
std::optional<ErrorInfo> LookupError(std::int64_t code);

// Every entry, in ascending code order.
std::span<const ErrorInfo> ErrorTable();

}  // namespace orvo::t2med
