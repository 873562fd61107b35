// What a change costs as the store grows: Enqueue with its fsynced rewrite of
// the whole file, beside the serialisation alone, with 100 pending items and a
// processed map of 1k, 10k and 100k keys; ClaimPending(10) over 10k pending
// items; and a patient call's whole round (enqueue, claim, mark delivered) on
// a store that has seen a year of calls at 200 a day, with the processed map
// cut to the retention window. The store file goes to ORVO_BENCH_DIR or the temp folder.
//
//   build/<dir>/bench/store/bench_store

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/util.h"
#include "store/codec.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using orvo::ordered_json;
using orvo::store::Item;

// A folder removed with everything in it when the benchmark ends.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("ORVO_BENCH_DIR");
    std::string tmpl = (fs::path(base && *base ? base : fs::temp_directory_path().c_str()) /
                        "orvo-store-bench-XXXXXX")
                           .string();
    path_ = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Contents {
  std::vector<Item> pending;
  std::map<std::string, std::string, std::less<>> processed;
};

// Items and keys shaped like the agent's own: a file path, a hash key, a size;
// every other item waits for a retry time that has passed.
Contents Make(int pending, int processed) {
  Contents c;
  auto t0 = std::chrono::system_clock::now() - std::chrono::hours(24);
  for (int i = 0; i < pending; ++i) {
    Item it;
    it.id = orvo::util::NewUUID();
    it.kind = "document_upload";
    it.idempotencyKey = "document_upload:" + std::to_string(1'000'000 + i);
    it.payload = ordered_json{{"path", "C:\\GDT\\upload\\scan-" + std::to_string(i) + ".pdf"},
                              {"size", 123456 + i}};
    it.status = "pending";
    std::string at = orvo::util::FormatISO(t0 + std::chrono::milliseconds(i));
    it.createdAt = it.updatedAt = at;
    if (i % 2) {
      it.attempts = 1;
      it.nextRetryAt = at;
      it.lastError = "backend unavailable";
    }
    c.pending.push_back(std::move(it));
  }
  for (int i = 0; i < processed; ++i)
    c.processed.emplace("patient_call:" + std::to_string(10'000'000 + i),
                        orvo::util::FormatISO(t0));
  return c;
}

std::unique_ptr<orvo::store::Store> OpenWith(const BenchDir& dir, const Contents& c) {
  fs::path file = dir.path() / orvo::store::kFileName;
  std::ofstream(file, std::ios::binary)
      << orvo::store::EncodeState(c.pending, c.processed, std::nullopt);
  return std::make_unique<orvo::store::Store>(file);
}

void BM_EnqueuePersist(benchmark::State& state) {
  BenchDir dir;
  auto store = OpenWith(dir, Make(100, static_cast<int>(state.range(0))));
  long long n = 0;
  for (auto _ : state) {
    std::string id =
        store->Enqueue("patient_call", "bench:" + std::to_string(n++), {{"room", "Zimmer 1"}})
            .value();
    state.PauseTiming();
    store->MarkDelivered(id, "", "");  // back to 100 pending
    state.ResumeTiming();
  }
  state.counters["fileKB"] = static_cast<double>(fs::file_size(store->Path())) / 1024.0;
}
BENCHMARK(BM_EnqueuePersist)
    ->ArgName("processed")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The in-memory part of every change: writing the state as text.
void BM_EncodeState(benchmark::State& state) {
  Contents c = Make(100, static_cast<int>(state.range(0)));
  std::optional<std::vector<Item>> outbox(c.pending);
  for (auto _ : state) benchmark::DoNotOptimize(orvo::store::EncodeState(outbox, c.processed, {}));
}
BENCHMARK(BM_EncodeState)
    ->ArgName("processed")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

void BM_ClaimPending10(benchmark::State& state) {
  BenchDir dir;
  auto store = OpenWith(dir, Make(static_cast<int>(state.range(0)), 0));
  for (auto _ : state) benchmark::DoNotOptimize(store->ClaimPending(10));
}
BENCHMARK(BM_ClaimPending10)->ArgName("pending")->Arg(10'000)->Unit(benchmark::kMicrosecond);

// A year of patient calls, 200 a day, as the processed map of a store opened
// with the default retention (the keys older than it go on load), then one
// call's round per iteration.
void BM_YearOfCallsRound(benchmark::State& state) {
  constexpr int kPerDay = 200;
  BenchDir dir;
  Contents c;
  auto now = std::chrono::system_clock::now();
  for (int day = 0; day < 365; ++day)
    for (int i = 0; i < kPerDay; ++i)
      c.processed.emplace("patient_call:" + std::to_string(day * kPerDay + i) + std::string(56, 'a'),
                          orvo::util::FormatISO(now - std::chrono::hours(24 * day) -
                                                std::chrono::seconds(i)));
  fs::path file = dir.path() / orvo::store::kFileName;
  std::ofstream(file, std::ios::binary) << orvo::store::EncodeState({}, c.processed, std::nullopt);
  double before = static_cast<double>(fs::file_size(file)) / 1024.0;
  orvo::store::Store store(file);
  long long n = 0;
  for (auto _ : state) {
    std::string key = "patient_call:new" + std::to_string(n++);
    store.Enqueue("patient_call", key, {{"room", "Zimmer 1"}}).value();
    for (const Item& it : store.ClaimPending(10)) store.MarkDelivered(it.id, it.idempotencyKey, it.kind);
  }
  state.counters["fileKBBefore"] = before;
  state.counters["fileKB"] = static_cast<double>(fs::file_size(file)) / 1024.0;
}
BENCHMARK(BM_YearOfCallsRound)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
