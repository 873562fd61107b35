#pragma once
// The bytes of a response head. Only fields whose name is an HTTP token and
// whose value holds no CR, LF or NUL are written, so nothing a handler passes
// on can add a header line of its own.

#include <string>
#include <string_view>

namespace orvo::http {

bool ValidFieldName(std::string_view name);
bool ValidFieldValue(std::string_view value);

class ResponseHead {
 public:
  // Starts with the status line; a status outside 100..999 is written as 500.
  explicit ResponseHead(int status);
  // Adds one field; false, and nothing added, for a field that fails the checks.
  bool Add(std::string_view name, std::string_view value);
  // The head with the blank line that ends it.
  std::string Finish() &&;

 private:
  std::string bytes_;
};

}  // namespace orvo::http
