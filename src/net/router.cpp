#include "net/router.h"

#include <cctype>
#include <vector>

namespace orvo::http {

void Router::Handle(std::string pattern, Handler handler) {
  routes_[std::move(pattern)] = Route{std::move(handler), {}};
}

void Router::Handle(std::string pattern, Route route) { routes_[std::move(pattern)] = std::move(route); }

// The longest pattern that matches path: path itself, or the longest subtree
// pattern (ending in "/") that path begins with. Each candidate is one lookup,
// so the cost follows the depth of the path, not the number of routes.
Router::Routes::const_iterator Router::matchRoute(std::string_view path) const {
  if (auto exact = routes_.find(path); exact != routes_.end()) return exact;
  for (size_t end = path.size(); end > 0; --end) {
    if (path[end - 1] != '/') continue;
    if (auto it = routes_.find(path.substr(0, end)); it != routes_.end()) return it;
  }
  return routes_.end();
}

std::string Router::Match(std::string_view path) const {
  auto it = matchRoute(path);
  return it == routes_.end() ? std::string() : it->first;
}

namespace {

// True when CleanPath would give path back unchanged.
bool IsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    // An empty segment is a doubled slash, unless it is the end after a trailing one.
    if ((seg.empty() && j != path.size()) || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// The route the request reaches; null for a 404, or for a redirect, whose
// target then goes to *redirect.
const Route* Router::Find(const Request& req, std::string* redirect) const {
  if (!IsClean(req.path)) {
    std::string clean = CleanPath(req.path);
    if (clean != req.path) {
      *redirect = std::move(clean);
      return nullptr;
    }
  }
  auto it = matchRoute(req.path);
  // "/x" with only "/x/" registered goes to the subtree root.
  if (it == routes_.end() || it->first != req.path) {
    std::string withSlash = req.path + "/";
    if (routes_.contains(withSlash)) {
      *redirect = std::move(withSlash);
      return nullptr;
    }
  }
  return it == routes_.end() ? nullptr : &it->second;
}

void Router::Serve(const Request& req, ResponseWriter& w) const {
  std::string redirect;
  if (const Route* route = Find(req, &redirect)) return route->handler(req, w);
  if (redirect.empty()) return NotFound(w);
  w.header().Set("Location", LocalLocation(redirect, req.rawQuery));
  w.WriteHeader(301);
}

std::optional<size_t> Router::Admit(const Request& req, ResponseWriter& w) const {
  std::string redirect;
  const Route* route = Find(req, &redirect);
  if (!route) return 0;
  if (route->admit && !route->admit(req, w)) return std::nullopt;
  return route->maxBody;
}

std::string LocalLocation(std::string_view path, std::string_view rawQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t start = 0;
  while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
  std::string out = "/";
  auto escape = [&](unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (unsigned char c : path.substr(start)) {
    bool keep = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) out += static_cast<char>(c);
    else escape(c);
  }
  if (!rawQuery.empty()) {
    out += '?';
    for (unsigned char c : rawQuery) {
      if (c <= 0x20 || c >= 0x7f || c == '#') escape(c);
      else out += static_cast<char>(c);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

bool DecodePath(std::string_view raw, std::string* out) {
  out->clear();
  out->reserve(raw.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      *out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace orvo::http
