#include "net/router.h"

#include <vector>

namespace orvo::http {

void Router::Handle(std::string pattern, Handler handler) {
  routes_[std::move(pattern)] = std::move(handler);
}

std::string Router::Match(std::string_view path) const {
  std::string best;
  for (const auto& [pattern, h] : routes_) {
    bool subtree = !pattern.empty() && pattern.back() == '/';
    bool hit = subtree ? path.starts_with(pattern) : path == pattern;
    if (hit && pattern.size() > best.size()) best = pattern;
  }
  return best;
}

void Router::Serve(const Request& req, ResponseWriter& w) const {
  std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    std::string location = clean;
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    w.header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  std::string pattern = Match(req.path);
  // "/x" with only "/x/" registered goes to the subtree root.
  std::string withSlash = req.path + "/";
  if (routes_.contains(withSlash) && pattern.size() < withSlash.size()) {
    std::string location = withSlash;
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    w.header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  if (pattern.empty()) return NotFound(w);
  routes_.find(pattern)->second(req, w);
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
