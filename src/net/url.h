#pragma once
// URL parsing with the same parser the HTTP client uses, so a URL that is
// looked at and then fetched is read the same way by both.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvo::http {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as the client dials it; an IPv6 address keeps its brackets
  std::string path;    // as written (still percent-encoded), "/" at least
  std::string port;    // as written in the URL; empty when it names none
  bool userInfo = false;  // a user name or password stands before the host
};

// nullopt when url is not an absolute URL with a scheme and a host.
std::optional<URLParts> ParseURL(std::string_view url);

// The first value of name in a raw query ("a=1&b=x+y"), percent-decoded with
// "+" read as a blank; empty when the name is missing or its value malformed.
std::string QueryValue(std::string_view rawQuery, std::string_view name);

// This machine's host name, as the system reports it; empty when unknown.
std::string LocalHostName();

// The numeric addresses a host name (or address literal, without brackets)
// resolves to, in the resolver's order. Unavailable when there are none.
Result<std::vector<std::string>> ResolveHost(const std::string& host);

}  // namespace orvo::http
