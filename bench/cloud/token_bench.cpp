// The cost of reading the credential, which the proxy does on every request:
// the candidate paths and one stat per candidate file while the kept verdict
// holds (BM_LoadToken, the steady state of a running agent), and the first
// reads of a file whose state is new: open, read and parse (BM_LoadTokenFresh).

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "cloud/cert.h"

static void BM_LoadToken(benchmark::State& state) {
  // A verdict counts only from a read one settle window (2 s) after its file
  // state was first seen, as in an agent that has run for a moment.
  (void)orvo::cert::LoadToken();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  (void)orvo::cert::LoadToken();
  for (auto _ : state) benchmark::DoNotOptimize(orvo::cert::LoadToken());
}
BENCHMARK(BM_LoadToken)->Unit(benchmark::kMicrosecond)->Iterations(200000);

static void BM_LoadTokenFresh(benchmark::State& state) {
  orvo::cert::SetCredentialSettleWindow(std::chrono::hours(1));
  for (auto _ : state) benchmark::DoNotOptimize(orvo::cert::LoadToken());
  orvo::cert::SetCredentialSettleWindow(std::chrono::seconds(2));
}
BENCHMARK(BM_LoadTokenFresh)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
