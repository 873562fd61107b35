/*
 * Takes URLs apart with libcurl's URL parser and reads single values from raw query strings.
 * ParseURL copies the parts out of a curl handle into plain strings, so nothing curl allocated
 * outlives the call. QueryValue does its own splitting and form decoding, without curl.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <boost/asio/ip/host_name.hpp>
#include <memory>

#include "platform/socket.h"

namespace orvo::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl allocates the text, so it is copied and then released with curl_free. With flags 0 curl
// adds no default port, so a URL that names none yields nullopt for the port.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component; nullopt on a malformed escape.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must be there: "%4" is malformed, while "%2B" gives 2 * 16 + 11 = 43, a
      // plus sign.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  auto path = part(u.get(), CURLUPART_PATH);
  if (!scheme || !host || !path) return std::nullopt;
  URLParts out{*scheme, *host, *path};
  out.port = part(u.get(), CURLUPART_PORT).value_or("");
  out.userInfo = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value() ||
                 part(u.get(), CURLUPART_OPTIONS).has_value();
  return out;
}

std::string QueryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    // Keys are compared after decoding, so "a%62=1" answers to "ab"; a key that does not decode is
    // passed over.
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    // The first match ends the search even when its value is malformed; a later pair with the same
    // name is not tried.
    return formDecode(pair.substr(eq + 1)).value_or("");
  }
  return {};
}

std::string LocalHostName() {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  return ec ? std::string() : name;
}

Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  return platform::ResolveHostAddresses(host);
}

}  // namespace orvo::http
