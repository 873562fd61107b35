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
  void Handle(std::string pattern, Route route);
  void Serve(const Request& req, ResponseWriter& w) const;
  // The head check of the route the request would reach: nothing once the
  // check has answered, else the body bytes the route takes (none for
  // redirects and 404s).
  std::optional<size_t> Admit(const Request& req, ResponseWriter& w) const;

  // The handler pattern that path would reach, or empty.
  std::string Match(std::string_view path) const;

 private:
  using Routes = std::map<std::string, Route, std::less<>>;

  const Route* Find(const Request& req, std::string* redirect) const;
  Routes::const_iterator matchRoute(std::string_view path) const;

  Routes routes_;
};

// Lexical clean of a URL path: resolves "." and "..", collapses slashes, keeps
// a trailing slash, always begins with "/".
std::string CleanPath(std::string_view path);

// The Location of a redirect to path on this server: a leading run of "/"
// and "\\" becomes one "/", the path is percent-escaped and the query kept,
// so neither can lead to another host or end the header line.
std::string LocalLocation(std::string_view path, std::string_view rawQuery);

// Percent-decodes a URL path; false on a malformed escape.
bool DecodePath(std::string_view raw, std::string* out);

}  // namespace orvo::http
