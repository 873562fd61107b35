#pragma once
// The local proxy route /proxy/: forwards a call to the cloud backend with the
// terminal credential added and purges the identity when the backend answers
// 401 to it.

#include <string>
#include <string_view>

#include "net/client.h"
#include "net/http.h"
#include "net/router.h"

namespace orvo::proxy {

// The shared proxy client: 600 s per request, redirects passed to the caller.
const http::HttpClient& Client();

// Registers handle for "/proxy/" behind the local-only guard.
void Register(http::Router& mux);

// The unguarded route with the shared client.
void handle(const http::Request& req, http::ResponseWriter& w);
// The unguarded route with another client (tests use short time limits).
http::Handler Handler(const http::HttpClient& client);

// Cut at the first "?", remove every trailing "/", "/" when nothing is left.
std::string normalizePathname(std::string_view path);

// POSTs to these backend paths do not purge the identity on a 401.
bool purgeAllowlisted(std::string_view method, std::string_view normalizedPath);

}  // namespace orvo::proxy
