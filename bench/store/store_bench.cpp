// What a change costs as the store grows: Enqueue with its fsynced rewrite of
// the whole file, beside the serialisation alone, with 100 pending items and a
// processed map of 1k, 10k and 100k keys; and ClaimPending(10) over 10k
// pending items. The store file goes to ORVO_BENCH_DIR or the temp folder.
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

}  // namespace

BENCHMARK_MAIN();
