/*
 * Turns raw request bytes into a Request under size limits. ParseRequest feeds the bytes to the
 * parser, whose callbacks fill the request from the start line, then the fields, then the body. A
 * callback that meets a broken limit sets an error code, which stops the parse, and Refusal turns
 * it into the HTTP status to answer with.
 */
#include "net/parse.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "net/request_parser.h"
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

RequestParser::RequestParser(const RequestLimits& limits) : limits_(limits), bodyLimit_(limits.maxBodyBytes) {
  // Clamped because the limit is 32 bits wide: 4294967296 would otherwise wrap to 0.
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX)));
  body_limit(limits.maxBodyBytes);
}

int RequestParser::Refusal(const boost::system::error_code& ec) const {
  // Checked first, since an overlong target carries the same error code as a malformed one, which
  // gets 400.
  if (targetTooLong_) return 414;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

void RequestParser::on_request_impl(verb, string_view method, string_view target, int, error_code& ec) {
  if (target.size() > limits_.maxTargetBytes) {
    targetTooLong_ = true;
    ec = bhttp::error::bad_target;
    return;
  }
  req_.method.assign(method.data(), method.size());
  if (!SplitTarget(std::string_view(target.data(), target.size()), req_)) ec = bhttp::error::bad_target;
}

void RequestParser::on_field_impl(field, string_view name, string_view value, error_code& ec) {
  if (name.size() > limits_.maxFieldNameBytes || value.size() > limits_.maxFieldValueBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  req_.headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // Reserve what is announced only up to a little: a caller that announces
  // 48 MiB and sends nothing must not cost 48 MiB.
  if (length) req_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 64u << 10)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  // Compares with the room left rather than adding sizes, which could overflow. With a limit of 10
  // and 8 bytes held, 2 more fit and 3 are refused; the min keeps the room from going below 0.
  if (body.size() > bodyLimit_ - std::min(bodyLimit_, req_.body.size())) {
    ec = bhttp::error::body_limit;
    return 0;
  }
  req_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  // Chunks add to the same running total, so many small ones can't exceed the limit together.
  return on_body_impl(body, ec);
}

std::optional<Request> ParseRequest(std::string_view raw, const RequestLimits& limits, int* refusal) {
  // Stays 0 when the input merely ends early, which tells an incomplete request from a refused
  // one.
  if (refusal) *refusal = 0;
  RequestParser parser(limits);
  // Without eager, a put stops after the header instead of going on into the body.
  parser.eager(true);
  boost::system::error_code ec;
  // Fed in pieces, as reads from a socket arrive.
  while (!raw.empty() && !parser.is_done()) {
    size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
    if (ec == bhttp::error::need_more) {
      ec = {};
      // Nothing consumed and more wanted: the same bytes would be offered forever.
      if (used == 0) break;
    }
    if (ec) {
      if (refusal) *refusal = parser.Refusal(ec);
      return std::nullopt;
    }
    raw.remove_prefix(used);
  }
  if (!parser.is_done()) return std::nullopt;
  return std::move(parser.request());
}

}  // namespace orvo::http
