#pragma once
// JSON replies and request bodies of the local routes.

#include "core/error.h"
#include "core/json.h"
#include "net/http.h"

namespace orvo::httpapi {

inline constexpr size_t kMaxJSONBody = 32u << 20;  // 33,554,432 bytes

// Content-Type application/json; charset=utf-8, the status, then the body and
// one line feed; a null body gives an empty response body.
void WriteJSON(http::ResponseWriter& w, int status, const json& body);
void WriteJSON(http::ResponseWriter& w, int status, const ordered_json& body);

// Parses the request body (cut at 32 MiB) into target. An absent or empty body
// is no error and leaves target unchanged.
Result<> DecodeJSON(const http::Request& req, json& target);

}  // namespace orvo::httpapi
