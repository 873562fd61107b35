/*
 * Turns the backend settings into a base URL and builds requests that carry the terminal
 * credential. BaseURL reads the settings on each call, and NewAuthedRequest joins its result with
 * the path and the stored token, checking the parts before a request exists. A caller gets nullopt
 * for a missing or unusable part, without a reason.
 */
#include "cloud/backend.h"

#include <chrono>
#include <cstdlib>

#include "cloud/cert.h"
#include "core/settings.h"
#include "core/util.h"

namespace orvo::backend {

namespace {

// host without a leading "https://", then without a leading "http://".
std::string_view withoutScheme(std::string_view host) {
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  return host;
}

// host trimmed of white space, without its scheme and every trailing "/".
std::string_view stripScheme(std::string_view host) {
  // Trimmed first, since a leading blank would hide the scheme from starts_with.
  host = withoutScheme(util::Trim(host));
  while (host.ends_with('/')) host.remove_suffix(1);
  return host;
}

// RFC 9110 token characters: what a method may consist of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Blanks and control characters cannot appear in a request URL.
bool IsURLText(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

bool ValidHeaderValue(std::string_view text) {
  // Read as unsigned char: UTF-8 bytes such as 0xC3 would be negative as signed char and count as
  // control characters.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string BaseURL(HostText form) {
  std::string hostSetting = settings::BackendHost();
  // A view into hostSetting, which has to live until the host is appended.
  std::string_view host = hostSetting;
  if (form == HostText::Trimmed) {
    host = stripScheme(host);
  } else {
    host = withoutScheme(host);
    if (host.ends_with('/')) host.remove_suffix(1);
  }
  if (host.empty()) return {};
  std::string base = settings::BackendProtocol() == "https" ? "https://" : "http://";
  base.append(host);
  std::string port = settings::BackendPort();
  if (!port.empty()) base.append(":").append(port);
  return base;
}

const http::HttpClient& Client() {
  // Built once on first use; the initialisation of a local static is thread-safe.
  static const http::HttpClient kClient(
      http::ClientOptions{.timeout = std::chrono::seconds(180), .followRedirects = true});
  return kClient;
}

std::optional<http::ClientRequest> NewAuthedRequest(std::string_view method, std::string_view path,
                                                    std::string body) {
  std::string token = cert::LoadToken();
  if (token.empty()) return std::nullopt;
  std::string base = BaseURL();
  if (base.empty()) return std::nullopt;
  std::string url = base + std::string(path);
  if (!IsToken(method) || !IsURLText(url) || !ValidHeaderValue(token)) return std::nullopt;
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.Set("Authorization", "Bearer " + token);
  return req;
}

}  // namespace orvo::backend
