#pragma once
// Turning raw request bytes into a Request: the parser the server reads
// with, available on its own for the fuzz target and tests.

#include <cstddef>
#include <optional>
#include <string_view>

#include "net/http.h"

namespace orvo::http {

// Every length is checked before the bytes are stored in a Request.
struct RequestLimits {
  size_t maxTargetBytes = 16u << 10;      // request target; 414 beyond
  size_t maxFieldNameBytes = 256;         // one header field name; 431 beyond
  size_t maxFieldValueBytes = 64u << 10;  // one header field value; 431 beyond
  size_t maxHeaderBytes = 1u << 20;       // request line and all fields; 431 beyond
  size_t maxBodyBytes = 48u << 20;        // body; 413 beyond
};

// Splits a request target into the decoded path and the raw query; false when
// the target is not an absolute path (or "*") or has a malformed escape.
bool SplitTarget(std::string_view target, Request& req);

// Parses one complete request with the server's parser. On failure the
// status it would be refused with (400, 413, 414 or 431) goes to *refusal;
// an incomplete request leaves it 0.
std::optional<Request> ParseRequest(std::string_view raw, const RequestLimits& limits, int* refusal = nullptr);

}  // namespace orvo::http
