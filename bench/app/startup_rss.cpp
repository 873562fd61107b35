// Time from process start to the first 200 on /health, and the resident
// memory of the idle agent after 30 s (ORVO_BENCH_IDLE_SEC changes the wait),
// beside that of an idle program that only loads the agent's shared
// libraries: most resident pages are library code both map alike.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "raw_client.h"
#include "temp_dir.h"

using namespace std::chrono;

namespace {
bool HealthOK(int port) {
  orvo::testing::RawConnection c(port);
  if (!c.ok()) return false;
  c.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return c.ReadAll(seconds(2)).starts_with("HTTP/1.1 200");
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon", ...).
long StatusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}
int OpenDescriptors(int pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}
}  // namespace

int main() {
  orvo::testing::TempDir home, out;
  home.Write("ui/index.html", "<!doctype html>");
  int port = orvo::testing::FreePort();
  int idle = 30;
  if (const char* s = std::getenv("ORVO_BENCH_IDLE_SEC")) idle = std::atoi(s);
  orvo::testing::ChildProcess floor(ORVO_FLOOR_BIN, {}, {}, out.path());
  auto t0 = steady_clock::now();
  orvo::testing::ChildProcess agent(ORVO_AGENT_BIN, {"run"},
                                    {{"ORVO_HOME", home.path().string()},
                                     {"PORT", std::to_string(port)},
                                     {"LOCALAPPDATA", (home / "local").string()},
                                     {"PROGRAMDATA", (home / "pd").string()}},
                                    out.path());
  while (!HealthOK(port)) {
    if (steady_clock::now() - t0 > seconds(20)) {
      std::puts("agent did not answer /health within 20 s");
      return 1;
    }
    std::this_thread::sleep_for(microseconds(500));
  }
  double startMs = duration<double, std::milli>(steady_clock::now() - t0).count();
  std::printf("start to first /health 200: %.1f ms (target < 40 ms)\n", startMs);
  std::this_thread::sleep_for(seconds(idle));
  std::printf("resident memory after %d s idle: %.1f MB (target < 8 MB; %.1f MB of it anonymous), open descriptors %d\n",
              idle, StatusKiB(agent.pid(), "VmRSS") / 1024.0, StatusKiB(agent.pid(), "RssAnon") / 1024.0,
              OpenDescriptors(agent.pid()));
  std::printf("peer: an idle program that only loads the agent's shared libraries: %.1f MB resident\n",
              StatusKiB(floor.pid(), "VmRSS") / 1024.0);
  return 0;
}
