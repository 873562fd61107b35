#pragma once
// URL parsing with the same parser the HTTP client uses, so a URL that is
// looked at and then fetched is read the same way by both.

#include <optional>
#include <string>
#include <string_view>

namespace orvo::http {

struct URLParts {
  std::string scheme;
  std::string host;
  std::string path;  // as written (still percent-encoded), "/" at least
};

// nullopt when url is not an absolute URL with a scheme and a host.
std::optional<URLParts> ParseURL(std::string_view url);

}  // namespace orvo::http
