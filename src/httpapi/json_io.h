#pragma once
// JSON replies and request bodies of the local routes.

#include "core/error.h"
#include "core/json.h"
#include "net/http.h"

namespace orvo::httpapi {

inline constexpr size_t kMaxJSONBody = 32u << 20;  // 33,554,432 bytes

// What the local routes take as a request body: a JSON route its settings or
// a step of a dialogue (a few KiB at most), the cloud proxy what the cloud
// takes.
inline constexpr size_t kJSONRouteBody = 1u << 20;
inline constexpr size_t kSmallJSONBody = 4u << 10;
inline constexpr size_t kProxyBody = 48u << 20;

// Content-Type application/json; charset=utf-8, the status, then the body and
// one line feed; a null body gives an empty response body.
void WriteJSON(http::ResponseWriter& w, int status, const json& body);
void WriteJSON(http::ResponseWriter& w, int status, const ordered_json& body);

// The longest text (member name or value) and the deepest nesting a JSON
// body of a local route may have.
inline constexpr size_t kMaxJSONField = 16u << 10;
inline constexpr size_t kMaxJSONDepth = 32;

// Checks the raw body, before anything parses it, against kMaxJSONField
// (counted in bytes as sent, escapes included) and kMaxJSONDepth.
Result<> CheckJSONBounds(std::string_view body);

// A guarded route that takes a JSON body of at most maxBody bytes; a body
// over the field bounds is answered 400 before the handler sees it.
http::Route JSONRoute(http::Handler next, size_t maxBody = kJSONRouteBody);

// 405 {"error":"Method Not Allowed"}.
void MethodNotAllowed(http::ResponseWriter& w);

// Parses the request body (cut at 32 MiB) into target. An absent or empty body
// is no error and leaves target unchanged.
Result<> DecodeJSON(const http::Request& req, json& target);

}  // namespace orvo::httpapi
