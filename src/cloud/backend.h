#pragma once
// The cloud backend's address and the shared client of the direct calls.

#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"

namespace orvo::backend {

// How BACKEND_HOST becomes the host of the base URL.
enum class HostText {
  // Taken as written: a leading "https://", then "http://", then one
  // trailing "/" removed. The base of the direct calls.
  AsWritten,
  // Trimmed of white space first, then the scheme and every trailing "/"
  // removed (stripScheme). The base the proxy route forwards to.
  Trimmed,
};

// scheme://host[:port] from BACKEND_PROTOCOL, BACKEND_HOST and BACKEND_PORT;
// empty when the host is empty (backend not configured). https only when
// BACKEND_PROTOCOL is exactly "https", the port only when BACKEND_PORT is
// non-empty. Every builder of a cloud backend URL starts here.
std::string BaseURL(HostText host = HostText::AsWritten);

// The client of the direct backend calls (enrollment, terminal errors, FHIR):
// 180 s per request, redirects followed.
const http::HttpClient& Client();

// Whether text may stand in a header value: no control characters other than
// the tab, so a stored credential can never smuggle in a header of its own.
bool ValidHeaderValue(std::string_view text);

// A request to BaseURL() + path that carries the terminal credential as a
// bearer token. Empty when there is no credential, no base URL, or the method
// or URL cannot form a request.
std::optional<http::ClientRequest> NewAuthedRequest(std::string_view method, std::string_view path,
                                                    std::string body = {});

}  // namespace orvo::backend
