// Two figures of the folder sync:
//  1. CPU time of one watcher scan while 1,000 handed-over files of 1 MB each
//     wait in the upload folder (a cloud outage), beside the CPU time of
//     hashing them all once, which is what every scan cost when unchanged
//     files were hashed again on every scan.
//  2. The time from a GDT file's appearance to its delivery at a local cloud,
//     with the real runtime (1 s polling), outbox worker and HTTP transport.
// Files go to ORVO_BENCH_DIR or the temp folder (about 1 GB).
//
//   build/<dir>/bench/sync/sync_bench [files] [deliveries]

#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "outbox/outbox.h"
#include "store/store.h"
#include "sync/delivery.h"
#include "sync/runtime.h"
#include "sync/watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace orvo;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

fs::path benchDir() {
  const char* base = std::getenv("ORVO_BENCH_DIR");
  std::string tmpl = (fs::path(base && *base ? base : fs::temp_directory_path().c_str()) /
                      "orvo-sync-bench-XXXXXX")
                         .string();
  return ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
}

std::string line(std::string_view id, std::string_view content) {
  return fmt::format("{:03}{}{}\r\n", content.size() + 9, id, content);
}

void scanFigures(const fs::path& dir, int files) {
  sync::Config cfg;
  cfg.GdtFolder = (dir / "gdt").string();
  cfg.WatchFolder = (dir / "watch").string();
  cfg.ProcessedFolder = (dir / "processed").string();
  fs::create_directories(cfg.WatchFolder);
  std::string mb(1 << 20, '\0');
  for (size_t i = 0; i < mb.size(); ++i) mb[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int i = 0; i < files; ++i) {
    mb[0] = static_cast<char>(i);
    mb[1] = static_cast<char>(i >> 8);
    std::ofstream(fs::path(cfg.WatchFolder) / ("scan-" + std::to_string(i) + ".pdf"),
                  std::ios::binary)
        << mb;
  }

  store::Store st(dir / "store.json");
  sync::Watcher w(cfg, sync::OutboxTarget{&st, [] {}});
  w.Scan(true);  // hands every file over

  // What one scan cost before: every waiting file hashed again.
  double t0 = threadCpuSeconds();
  for (int i = 0; i < files; ++i) {
    (void)sync::hashFileContent(fs::path(cfg.WatchFolder) / ("scan-" + std::to_string(i) + ".pdf"));
  }
  double hashAll = threadCpuSeconds() - t0;

  constexpr int kScans = 20;
  t0 = threadCpuSeconds();
  for (int i = 0; i < kScans; ++i) w.Scan(false);
  double perScan = (threadCpuSeconds() - t0) / kScans;

  std::printf(
      "scan with %d waiting files of 1 MB: %.3f ms CPU per scan (target < 5 ms for 1,000; hashes "
      "during %d scans: %llu)\n",
      files, perScan * 1e3, kScans, static_cast<unsigned long long>(w.hashCount()) - files);
  std::printf("hashing them all once (the old cost of every scan): %.1f ms CPU; ratio %.0fx\n",
              hashAll * 1e3, hashAll / std::max(perScan, 1e-9));
  fs::remove_all(cfg.WatchFolder);
}

// A local cloud that notes when each patient call arrives.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

void latencyFigures(const fs::path& dir, int rounds) {
  Arrivals arrivals;
  http::ServerOptions opt;
  opt.host = "127.0.0.1";
  auto server = http::HttpServer::Create(opt, [&](const http::Request& r, http::ResponseWriter& w) {
    if (r.path.ends_with("/patient/call")) {
      std::lock_guard lk(arrivals.mu);
      ++arrivals.count;
      arrivals.cv.notify_all();
    }
    w.WriteHeader(200);
  });
  if (!server) {
    std::printf("latency: no local server: %s\n", server.error().message.c_str());
    return;
  }
  std::thread serving([&] { (void)(*server)->Serve(); });

  setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  setenv("ORVO_HOME", (dir / "home").c_str(), 1);
  setenv("ORVO_PROXY_URL",
         ("http://127.0.0.1:" + std::to_string((*server)->port()) + "/proxy").c_str(), 1);
  sync::Config cfg;
  cfg.GdtFolder = (dir / "gdt2").string();
  cfg.WatchFolder = (dir / "watch2").string();
  cfg.ProcessedFolder = (dir / "processed2").string();
  (void)sync::SaveConfig(cfg);

  store::Store st(dir / "latency-store.json");
  outbox::Worker worker(st);
  worker.Register("patient_call",
                  [&](const store::Item& i) { return sync::handlePatientCall(i, st); });
  sync::RuntimeDeps deps;
  deps.outbox = sync::OutboxTarget{&st, [&] { worker.Kick(); }};
  deps.loadToken = [] { return std::string("bench"); };
  std::vector<double> ms;
  {
    sync::Runtime rt(SystemClock(), deps);
    rt.Start({});
    for (int i = 0; i < rounds; ++i) {
      // Land at a random point between two scans.
      std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i + 1) % 1000));
      std::string body =
          line("8000", "6302") + line("3101", "Bench" + std::to_string(i)) + line("3102", "Eva");
      auto start = std::chrono::steady_clock::now();
      std::ofstream(fs::path(cfg.GdtFolder) / ("call" + std::to_string(i) + ".gdt"),
                    std::ios::binary)
          << body;
      std::unique_lock lk(arrivals.mu);
      arrivals.cv.wait_for(lk, std::chrono::seconds(30), [&] { return arrivals.count > i; });
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    rt.Stop();
  }
  (void)(*server)->Shutdown();
  serving.join();
  std::sort(ms.begin(), ms.end());
  std::printf(
      "file appearance to delivery at the cloud (%d files): median %.0f ms, min %.0f ms, max %.0f "
      "ms\n",
      rounds, ms[ms.size() / 2], ms.front(), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  fs::path dir = benchDir();
  if (dir.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  scanFigures(dir, files);
  latencyFigures(dir, rounds);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
