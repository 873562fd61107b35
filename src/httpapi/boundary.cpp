#include "httpapi/boundary.h"

#include <charconv>

#include "core/settings.h"
#include "core/util.h"
#include "net/url.h"

namespace orvo::httpapi {

namespace {

constexpr size_t kMaxHostBytes = 255 + 8;  // a DNS name, a colon and a port

// True when text is one of the comma-separated elements of list, each
// trimmed; lower-cased first when fold is set.
bool Listed(std::string_view list, std::string_view text, bool fold) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = util::Trim(list.substr(0, comma));
    if (!item.empty() && (fold ? util::ToLower(item) == text : item == text)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Dotted IPv4 address of 127.0.0.0/8: four decimal parts of 0 to 255.
bool IsLoopbackIPv4(std::string_view s) {
  int parts = 0;
  int first = -1;
  while (parts < 4) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255)
      return false;
    if (first < 0) first = static_cast<int>(value);
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4 && s.find('.') == std::string_view::npos && first == 127;
}

}  // namespace

bool HostIsTerminal(std::string_view host, int port) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  std::string lower = util::ToLower(host);
  std::string_view name = lower;
  // The port, when named, must be the server's.
  size_t colon = name.rfind(':');
  if (colon != std::string_view::npos && name.find(']', colon) == std::string_view::npos) {
    if (name.substr(colon + 1) != std::to_string(port)) return false;
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  if (name == "localhost" || name == "[::1]" || IsLoopbackIPv4(name)) return true;
  if (std::string own = util::ToLower(http::LocalHostName()); !own.empty() && name == own) return true;
  return Listed(settings::AllowedHosts(), name, true);
}

bool OriginIsAllowed(std::string_view origin, int port) {
  if (origin.empty()) return false;
  if (Listed(settings::AllowedOrigins(), origin, false)) return true;
  // The terminal's own pages: http://localhost:<port> or http://127.0.0.1:<port>.
  std::string portText = std::to_string(port);
  for (std::string_view own : {std::string_view("http://localhost:"), std::string_view("http://127.0.0.1:")}) {
    if (origin.size() == own.size() + portText.size() && origin.starts_with(own) && origin.ends_with(portText))
      return true;
  }
  return false;
}

bool IsWrite(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace orvo::httpapi
