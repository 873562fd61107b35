/*
 * Holds the header list, the plain-text replies and the HTTP date conversion that handlers share.
 * Header lookups scan the fields in order through one case-blind comparison, so duplicates stay in
 * the list until Set or Del removes them. The short error replies go through WriteText, which
 * fixes the order of headers, status and body.
 */
#include "net/http.h"

#include <cctype>
#include <ctime>
#include <cstring>

namespace orvo::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreCase(k, name)) return v;
  // A field present with an empty value gives the same result; Has tells the two apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualsIgnoreCase(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Drops all duplicates first, so the new field lands at the end of the list, not in the old
  // one's place.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  // Both headers go in before WriteHeader, since they can't change once the status is written.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w) { WriteText(w, 404, "404 page not found"); }
void BadRequest(ResponseWriter& w) { WriteText(w, 400, "bad request"); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {
// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January). Fixed English names keep the date
// independent of the process locale, unlike strftime.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// Works in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseHTTPDate(std::string_view text, int64_t* unixSeconds) {
  // strptime needs a terminating NUL, which a string_view doesn't promise.
  std::string s(text);
  std::tm tm{};
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A format that fails halfway may leave fields set, so each try starts from a zeroed tm.
    tm = std::tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The format must use up the whole text; a valid date with trailing characters is refused. On
    // failure *unixSeconds stays untouched.
    if (end && *end == '\0') {
      *unixSeconds = static_cast<int64_t>(timegm(&tm));
      return true;
    }
  }
  return false;
}

}  // namespace orvo::http
