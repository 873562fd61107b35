/*
 * Starts the agent on a free port, retrying up to five times while the process ends early, and
 * stops it on destruction. Each attempt polls the captured output and then /health for up to 20 s;
 * callers read the outcome from up().
 */
#include "agent_process.h"

#include <signal.h>

#include <thread>

#include "raw_client.h"

namespace orvo::testing {

using namespace std::chrono_literals;

AgentProcess::AgentProcess(const std::string& program, const Sandbox& box,
                           const std::filesystem::path& outDir,
                           std::map<std::string, std::string> extra,
                           std::vector<std::string> args) {
  for (int attempt = 0; attempt < 5 && !up_; ++attempt) {
    port_ = FreePort();
    auto vars = box.Vars();
    vars["PORT"] = std::to_string(port_);
    for (const auto& [name, value] : extra) vars[name] = value;
    process_ = std::make_unique<ChildProcess>(program, args, vars, outDir);
    std::string bound = "Service running on http://localhost:" + std::to_string(port_);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (process_->Running() && std::chrono::steady_clock::now() < deadline) {
      // The log line comes first because another process holding the port could answer /health as
      // well.
      if (process_->Stdout().find(bound) != std::string::npos && WaitForHTTP(url("/health"), 2s)) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!up_ && process_->Running()) break;  // not a taken port: it never came up
  }
}

AgentProcess::~AgentProcess() {
  if (process_ && process_->Running()) {
    process_->Signal(SIGTERM);
    // Wait also kills the agent should it ignore SIGTERM for 15 s, so no process outlives the
    // test.
    process_->Wait(15s);
  }
}

std::string AgentProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string AgentProcess::Logs() const {
  return process_ ? process_->Stdout() + process_->Stderr() : "";
}

}  // namespace orvo::testing
