// The cost of reading the credential, which the proxy does on every request:
// the candidate paths, a failed open of the install-root file, and an open,
// read and parse of the file in the vendor folder.

#include <benchmark/benchmark.h>

#include "cloud/cert.h"

static void BM_LoadToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvo::cert::LoadToken());
}
BENCHMARK(BM_LoadToken)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
