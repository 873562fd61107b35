#pragma once
// The request multiplexer: a pattern ending in "/" stands for its subtree, any
// other pattern matches exactly, and the longest matching pattern wins.

#include <map>
#include <string>
#include <string_view>

#include "net/http.h"

namespace orvo::http {

class Router {
 public:
  // A later registration of the same pattern replaces the earlier one.
  void Handle(std::string pattern, Handler handler);
  void Serve(const Request& req, ResponseWriter& w) const;

  // The handler pattern that path would reach, or empty.
  std::string Match(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// Lexical clean of a URL path: resolves "." and "..", collapses slashes, keeps
// a trailing slash, always begins with "/".
std::string CleanPath(std::string_view path);

// Percent-decodes a URL path; false on a malformed escape.
bool DecodePath(std::string_view raw, std::string* out);

}  // namespace orvo::http
