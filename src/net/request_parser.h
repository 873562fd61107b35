#pragma once
// The request parser of the server: Beast's HTTP/1.1 grammar feeding a
// Request directly, so each length is checked before anything is stored and
// nothing in the parse can throw. Internal to src/net.

#include <boost/beast/http/basic_parser.hpp>

#include "net/parse.h"

namespace orvo::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const RequestLimits& limits);

  Request& request() { return req_; }
  // Lowers the body limit once the route is known: a body past it fails the
  // read as over the limit.
  void SetBodyLimit(size_t limit) { bodyLimit_ = limit; }
  size_t bodyLimit() const { return bodyLimit_; }
  // The status to refuse the request with after a failed read: 414 for a long
  // target, 431 for an oversized field or head, 413 for a body over the
  // limit, 400 for anything else.
  int Refusal(const boost::system::error_code& ec) const;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  void on_request_impl(verb, string_view method, string_view target, int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  RequestLimits limits_;
  Request req_;
  size_t bodyLimit_;
  bool targetTooLong_ = false;
};

}  // namespace orvo::http
