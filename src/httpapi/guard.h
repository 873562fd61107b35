#pragma once
// The local-only guard: a caller on the loopback address passes, a remote
// caller only with the shared secret header.

#include <string_view>

#include "net/http.h"

namespace orvo::httpapi {

bool IsLoopbackAddress(std::string_view addr);
// True for a loopback caller or one with the shared secret; otherwise the
// caller has been answered 403.
bool Allowed(const http::Request& req, http::ResponseWriter& w);
// next behind the guard, taking a body of at most maxBody bytes (none by
// default). The server runs the check on the request head, so a refused
// caller's body is never read.
http::Route Guard(http::Handler next, size_t maxBody = 0);

}  // namespace orvo::httpapi
