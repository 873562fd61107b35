/*
 * Decides from the caller's address, or failing that from a shared secret, whether a request may
 * reach a local route. Guard() uses the same check twice: on the request head and again around the
 * handler, so a handler called directly is still covered. Allowed() writes the 403 itself, so its
 * caller must write nothing more after false.
 */
#include "httpapi/guard.h"

#include <openssl/crypto.h>

#include <array>

#include "core/settings.h"
#include "core/util.h"
#include "httpapi/json_io.h"
#include "platform/address.h"

namespace orvo::httpapi {

namespace {

// Host part of "host:port" or "[v6]:port"; false when addr is not of that form.
bool SplitHostPort(std::string_view addr, std::string_view* host) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    *host = addr.substr(1, end - 1);
    return true;
  }
  // A bare IPv6 address such as ::1 has more than one colon; it is turned down here and
  // IsLoopbackAddress() takes the whole text as the host.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return false;
  *host = addr.substr(0, colon);
  return true;
}

bool SecretMatches(std::string_view given, std::string_view secret) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first;
  // its running time does not show where they differ.
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

}  // namespace

bool IsLoopbackAddress(std::string_view addr) {
  if (addr.empty()) return false;
  std::string_view hostView;
  if (!SplitHostPort(addr, &hostView)) hostView = addr;
  std::string host = util::ToLower(hostView);
  if (host.starts_with("::ffff:")) host.erase(0, 7);
  if (host == "::1") return true;
  if (auto v4 = platform::ParseIPv4(host)) return (*v4)[0] == 127;
  if (auto v6 = platform::ParseIPv6(host)) return *v6 == std::array<unsigned char, 16>{0, 0, 0, 0, 0, 0, 0, 0,
                                                                                       0, 0, 0, 0, 0, 0, 0, 1};
  return host.starts_with("127.");
}

bool Allowed(const http::Request& req, http::ResponseWriter& w) {
  if (IsLoopbackAddress(req.remoteAddr)) return true;
  // Read on every request, so a changed secret takes effect without a restart.
  std::string secret = settings::ProxySharedSecret();
  if (!secret.empty() && req.headers.Has("x-orvo-proxy-secret") &&
      SecretMatches(req.headers.Get("x-orvo-proxy-secret"), secret))
    return true;
  WriteJSON(w, 403, json{{"error", "Forbidden"},
                         {"detail", "Diese Route ist nur lokal auf dem Terminal-PC erreichbar."}});
  return false;
}

http::Route Guard(http::Handler next, size_t maxBody) {
  return http::Route{[next = std::move(next)](const http::Request& req, http::ResponseWriter& w) {
                       if (Allowed(req, w)) next(req, w);
                     },
                     Allowed, maxBody};
}

}  // namespace orvo::httpapi
