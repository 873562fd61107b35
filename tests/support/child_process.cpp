/*
 * Runs a program with posix_spawn, its output going to two files that can be read while it runs.
 * Running reaps the child once it ends and stores its status; Signal, Wait and the destructor rely
 * on that stored status to know whether the pid is still theirs. WaitForHTTP is separate and polls
 * a server over raw connections.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "raw_client.h"
#include "temp_dir.h"

extern char** environ;

namespace orvo::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::filesystem::path& outDir)
    : out_(outDir / "stdout.txt"), err_(outDir / "stderr.txt") {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // An empty value removes the variable instead of passing it on empty.
    if (v.empty()) merged.erase(k);
    else merged[k] = v;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into these strings, so each vector must be complete before its pointers
  // are taken and must live until the spawn returns.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // program has to be a path, as posix_spawn does not search PATH. On failure pid_ stays -1:
  // Running is then false, Signal does nothing and Wait returns nullopt.
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void ChildProcess::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so a stored status blocks the signal.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
  // Death by a signal is reported as shells do: SIGTERM, 15, gives 143.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!Running()) return status_;
    if (std::chrono::steady_clock::now() >= deadline) {
      int st = 0;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      // Marks the child as reaped, so later calls and the destructor leave the pid alone.
      status_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::Stdout() const { return Slurp(out_); }
std::string ChildProcess::Stderr() const { return Slurp(err_); }

bool WaitForHTTP(const std::string& url, std::chrono::milliseconds timeout) {
  // url is http://127.0.0.1:PORT/path
  auto hostStart = url.find("//") + 2;
  auto colon = url.find(':', hostStart);
  auto slash = url.find('/', colon);
  int port = std::stoi(url.substr(colon + 1, slash - colon - 1));
  std::string path = url.substr(slash);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    RawConnection c(port);
    if (c.ok()) {
      c.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      if (c.ReadAll(std::chrono::seconds(2)).starts_with("HTTP/1.1 200")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace orvo::testing
