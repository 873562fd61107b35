// Waiting for the new agent's /health after the swap.

#include <fmt/format.h>

#include <algorithm>

#include "net/client.h"
#include "update/update.h"

namespace orvo::update {

bool waitForHealth(int port, std::chrono::milliseconds limit, const Clock& clock) {
  http::HttpClient client({.timeout = std::chrono::seconds(5), .noProxy = true, .maxResponseBytes = 1u << 20});
  std::string url = fmt::format("http://127.0.0.1:{}/health", port);
  auto deadline = clock.SteadyNow() + limit;
  for (;;) {
    auto res = client.Do({.url = url});
    if (res && res->status == 200) return true;
    auto left = deadline - clock.SteadyNow();
    if (left <= Clock::duration::zero()) return false;
    // No point sleeping past the limit: the last try comes right at it.
    clock.SleepFor(std::min<Clock::duration>(kHealthRetryEvery, left), {});
  }
}

}  // namespace orvo::update
