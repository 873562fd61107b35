#include "net/parse.h"

#include <boost/beast/http.hpp>

#include "net/router.h"

namespace orvo::http {

namespace bhttp = boost::beast::http;

bool SplitTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t scheme = target.find("://") + 3;
    size_t slash = target.find('/', scheme);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  if (rawPath != "*" && !rawPath.starts_with('/')) return false;
  return DecodePath(rawPath, &req.path);
}

std::optional<Request> ParseRequest(std::string_view raw, size_t maxHeaderBytes, size_t maxBodyBytes) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(maxHeaderBytes));
  parser.body_limit(maxBodyBytes);
  parser.eager(true);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  (void)used;
  if (ec || !parser.is_done()) return std::nullopt;
  auto msg = parser.release();
  Request req;
  req.method = std::string(msg.method_string());
  if (!SplitTarget(msg.target(), req)) return std::nullopt;
  for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
  req.body = std::move(msg.body());
  return req;
}

}  // namespace orvo::http
