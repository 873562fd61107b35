#pragma once
// The real agent binary serving in a sandbox on a free loopback port.
//
// The agent calls its own routes at PORT, so PORT cannot be 0: the port is
// taken by binding port 0 and releasing it. Should another process take it
// before the agent binds it, the agent ends, and it is started again on a
// new port. It counts as up once it logged the bind on its own port and
// /health answers.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "sandbox.h"

namespace orvo::testing {

class AgentProcess {
 public:
  // extra replaces or adds variables after the sandbox's.
  AgentProcess(const std::string& program, const Sandbox& box, const std::filesystem::path& outDir,
               std::map<std::string, std::string> extra = {},
               std::vector<std::string> args = {"run"});
  // Asks the agent to stop (SIGTERM) and waits for it.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool up() const { return up_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  ChildProcess& process() { return *process_; }
  // Everything the agent printed so far.
  std::string Logs() const;

 private:
  bool up_ = false;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvo::testing
