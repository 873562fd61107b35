/*
 * Builds the head of an HTTP/1.1 response as one string: the constructor writes the status line,
 * Add appends checked fields, and Finish closes the block and hands the string over.
 */
#include "net/wire.h"

#include <algorithm>

#include "net/http.h"

namespace orvo::http {

namespace {
// RFC 9110 tchar.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidFieldValue(std::string_view value) {
  // The length is given because the set contains a NUL, at which a plain literal would end.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

ResponseHead::ResponseHead(int status) {
  if (status < 100 || status > 999) status = 500;
  bytes_.reserve(256);
  bytes_ += "HTTP/1.1 ";
  bytes_ += std::to_string(status);
  bytes_ += ' ';
  bytes_ += StatusText(status);
  bytes_ += "\r\n";
}

bool ResponseHead::Add(std::string_view name, std::string_view value) {
  if (!ValidFieldName(name) || !ValidFieldValue(value)) return false;
  bytes_ += name;
  bytes_ += ": ";
  bytes_ += value;
  bytes_ += "\r\n";
  return true;
}

// Callable only on an rvalue, since it moves the buffer out and leaves the head used up.
std::string ResponseHead::Finish() && {
  bytes_ += "\r\n";
  return std::move(bytes_);
}

}  // namespace orvo::http
