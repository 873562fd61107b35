#pragma once
// Turning raw request bytes into a Request: what the server does per
// request, available on its own for the fuzz target and tests.

#include <optional>
#include <string_view>

#include "net/http.h"

namespace orvo::http {

// Splits a request target into the decoded path and the raw query; false when
// the target is not an absolute path (or "*") or has a malformed escape.
bool SplitTarget(std::string_view target, Request& req);

// Parses one complete request; nullopt when the bytes are not a valid request
// within the limits.
std::optional<Request> ParseRequest(std::string_view raw, size_t maxHeaderBytes, size_t maxBodyBytes);

}  // namespace orvo::http
