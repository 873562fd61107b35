// Waiting for the new agent's /health after the swap.

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"
#include "core/util.h"
#include "net/client.h"
#include "update/update.h"

namespace orvo::update {

namespace {

// Whether a /health reply comes from an agent of this version. Another
// process on the port (the old agent that did not stop, anything else)
// answers with another version or none.
bool reportsVersion(const http::ClientResponse& res, std::string_view version) {
  if (res.status != 200) return false;
  json body = json::parse(res.body, nullptr, false);
  if (!body.is_object()) return false;
  auto it = body.find("version");
  return it != body.end() && it->is_string() &&
         util::Trim(it->get<std::string>()) == util::Trim(version);
}

}  // namespace

bool waitForHealth(int port, std::chrono::milliseconds limit, std::string_view version,
                   const Clock& clock) {
  http::HttpClient client({.timeout = std::chrono::seconds(5), .noProxy = true, .maxResponseBytes = 1u << 20});
  std::string url = fmt::format("http://127.0.0.1:{}/health", port);
  auto deadline = clock.SteadyNow() + limit;
  for (;;) {
    auto res = client.Do({.url = url});
    if (res && reportsVersion(*res, version)) return true;
    auto left = deadline - clock.SteadyNow();
    if (left <= Clock::duration::zero()) return false;
    // No point sleeping past the limit: the last try comes right at it.
    clock.SleepFor(std::min<Clock::duration>(kHealthRetryEvery, left), {});
  }
}

}  // namespace orvo::update
