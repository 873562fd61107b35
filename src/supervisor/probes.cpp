/*
 * Sends plain GETs through one shared client and judges the replies. checkHealth keeps the reason
 * of a failure and the time it took, formatted by goDuration, for the caller's log;
 * fetchKioskStatus reduces a transport error, a wrong status code or an unreadable body to none.
 * Nothing but the client is shared between calls.
 */
#include "supervisor/probes.h"

#include <fmt/format.h>

#include <limits>

#include "core/json.h"
#include "net/client.h"

namespace orvo::supervisor {

namespace {

// One client for both probes. Proxies from the environment are ignored: the
// probes go to the agent on this machine, never through a proxy.
const http::HttpClient& probeClient() {
  static const http::HttpClient kClient(http::ClientOptions{
      .timeout = kProbeTimeout, .noProxy = true, .maxResponseBytes = 64 * 1024});
  return kClient;
}

Result<http::ClientResponse> get(const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  return probeClient().Do(req);
}

constexpr auto kMaxInteger = static_cast<unsigned long long>(std::numeric_limits<long long>::max());

// A member that is missing or null is none; an integer is its value; anything
// else makes the status unreadable.
bool readInteger(const json& obj, const char* key, std::optional<long long>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // Converting an unsigned value beyond the long long range would wrap it to a negative number, so
  // it is refused first.
  if (it->is_number_unsigned() && it->get<unsigned long long>() > kMaxInteger) return false;
  out = it->get<long long>();
  return true;
}

}  // namespace

std::string goDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  // Negating in unsigned arithmetic also holds for the smallest long long, whose positive
  // counterpart does not fit in a long long.
  unsigned long long u = ms < 0 ? 0ULL - static_cast<unsigned long long>(ms) : static_cast<unsigned long long>(ms);
  if (u < 1000) return fmt::format("{}{}ms", sign, u);
  unsigned long long sec = u / 1000, frac = u % 1000;
  std::string secText = std::to_string(sec % 60);
  if (frac != 0) {
    // Padding to three digits keeps the place value: 5001 ms leaves frac 1, "001", and so "5.001",
    // while 5500 ms gives "500", trimmed to "5.5". The loop stops because frac is not zero.
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    secText += "." + f;
  }
  unsigned long long minutes = sec / 60;
  if (minutes == 0) return sign + secText + "s";
  if (minutes < 60) return fmt::format("{}{}m{}s", sign, minutes, secText);
  // 3605000 ms are 3605 s: secText is "5", minutes is 60, and the result "1h0m5s".
  return fmt::format("{}{}h{}m{}s", sign, minutes / 60, minutes % 60, secText);
}

Result<> checkHealth(const std::string& url) {
  auto start = std::chrono::steady_clock::now();
  auto res = get(url);
  auto elapsed = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!res) {
    return Fail(res.error().code, fmt::format("{} after {}", res.error().message, goDuration(elapsed)));
  }
  if (res->status < 200 || res->status > 399) {
    return Fail(ErrorCode::Unavailable, fmt::format("HTTP {} after {}", res->status, goDuration(elapsed)));
  }
  return {};
}

std::optional<KioskStatus> fetchKioskStatus(const std::string& url) {
  auto res = get(url);
  if (!res || res->status != 200) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which the object test below turns
  // away as well.
  json body = json::parse(res->body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  KioskStatus status;
  std::optional<long long> uptime;
  if (!readInteger(body, "lastSeenSec", status.lastSeenSec) || !readInteger(body, "uptimeSec", uptime)) {
    return std::nullopt;
  }
  // A missing or null uptime counts as 0.
  status.uptimeSec = uptime.value_or(0);
  return status;
}

}  // namespace orvo::supervisor
