#pragma once
// The local-only guard: a caller on the loopback address passes, a remote
// caller only with the shared secret header.

#include <string_view>

#include "net/http.h"

namespace orvo::httpapi {

bool IsLoopbackAddress(std::string_view addr);
http::Handler Guard(http::Handler next);

}  // namespace orvo::httpapi
