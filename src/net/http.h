#pragma once
// The value types of the local HTTP server that handlers see. No Beast types
// leak out of src/net.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::http {

// The header of every outbox delivery: the item's idempotency key, the same
// on every attempt, so the receiver can drop a repeat of a call it has
// already acted on.
inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;    // as received: path and query
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after "?", undecoded
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the connection's peer
  // Fired when the server shuts down; long-lived streams end on it.
  std::stop_token shutdown;
};

// Writes one response. Headers may change until the status is written; the body
// is buffered and sent with a Content-Length unless the handler calls Flush,
// which switches to streaming (chunked, or raw when the handler set a
// Content-Length itself).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // The first call wins; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Returns false once the peer is gone.
  virtual bool Write(std::string_view data) = 0;
  virtual bool Flush() = 0;
  virtual int status() const = 0;
  // True once the peer has closed the connection (or it broke), seen without
  // writing: how a long-lived stream learns that its client left.
  virtual bool PeerGone() { return false; }
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// A check of the request head, run before the body is read. Returns true to
// go on; false once it has answered the request itself.
using HeadCheck = std::function<bool(const Request&, ResponseWriter&)>;

// Looks at a request once its head is in, before the body is read. Gives the
// most body bytes the request may bring (0: none at all), or nothing once it
// has answered the request itself, whose body is then never read.
using Admission = std::function<std::optional<size_t>(const Request&, ResponseWriter&)>;

// A handler together with the check of the request head that guards it and
// the body it takes. The handler runs the check as well, so a Route also works
// where only a Handler is called.
struct Route {
  Handler handler;
  HeadCheck admit;
  // The most body bytes the handler reads; a route that takes none refuses
  // any body unread.
  size_t maxBody = 0;
  void operator()(const Request& req, ResponseWriter& w) const { handler(req, w); }
};

// Plain-text reply: the text plus one line feed, text/plain; charset=utf-8.
void WriteText(ResponseWriter& w, int status, std::string_view text);
void NotFound(ResponseWriter& w);    // 404 "404 page not found"
void BadRequest(ResponseWriter& w);  // 400 "bad request"

std::string_view StatusText(int status);

// RFC 7231 IMF-fixdate of a Unix time, and its parser (also RFC 850 and asctime).
std::string FormatHTTPDate(int64_t unixSeconds);
bool ParseHTTPDate(std::string_view text, int64_t* unixSeconds);

}  // namespace orvo::http
