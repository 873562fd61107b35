#pragma once
// The sync runtime: the folder watcher and the heartbeat, started only when
// the sync is enabled, the terminal is enrolled and every sync folder is
// reachable and writable. Its state shows in PublicRuntimeStatus().

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "sync/config.h"
#include "sync/delivery.h"

namespace orvo::sync {

inline constexpr std::chrono::seconds kHeartbeatEvery{300};
inline constexpr int kFolderCheckAttempts = 3;
inline constexpr std::chrono::seconds kFolderCheckPause{5};

// Creates the folder (and its parents) when missing, then writes and removes
// a probe file; the error says which step failed.
Result<> folderWritable(const std::string& dir, const Clock& clock = SystemClock());
Result<> probeWriteDetail(const std::string& dir, const Clock& clock = SystemClock());
// The configured sync folders, made absolute, that are not writable.
std::vector<std::string> foldersInaccessible(const Config& cfg, const Clock& clock = SystemClock());

// The heartbeat body of this moment.
ordered_json heartbeatBody(store::Store& st, const Clock& clock);

// Where the runtime finds the terminal credential when RuntimeDeps has no
// loadToken; set once at program start (the credential lives in a module above
// this one). Unset, the terminal counts as not enrolled.
void SetTokenSource(std::function<std::string()> source);
// The credential from that source; empty when not enrolled.
std::string TokenFromSource();

struct RuntimeDeps {
  OutboxTarget outbox;
  // The terminal credential; empty when not enrolled. Default: the token source.
  std::function<std::string()> loadToken;
};

class Runtime {
 public:
  explicit Runtime(const Clock& clock = SystemClock(), RuntimeDeps deps = {});
  // Stops the running generation and waits for every task it started.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Remembers base (the shutdown signal) and starts. Returns when the start
  // has succeeded or failed (about 10 s with unreachable folders).
  void Start(std::stop_token base);
  // Starts again with the remembered base signal.
  void Reload();
  // Ends the running watcher and heartbeat; status "stopped".
  void Stop();
  // Heartbeat tasks of stopped generations that are still finishing a beat.
  size_t FinishingBeats();

 private:
  struct Generation;

  void startInternal();
  void stopLocked();
  bool foldersAccessibleWithRetry(const Config& cfg, std::stop_token base,
                                  std::vector<std::string>& failed);
  void heartbeatLoop(std::stop_token st);
  void beat();

  const Clock& clock_;
  RuntimeDeps deps_;

  std::mutex baseMu_;
  std::stop_token base_;

  // Held through every start and stop, so overlapping reloads run one after
  // the other and never leave two generations running.
  std::mutex lifecycleMu_;
  std::unique_ptr<Generation> running_;
  // Heartbeat tasks of stopped generations: a beat in flight is not cut
  // short, so they are collected here instead of being waited for.
  struct Retired;
  std::vector<Retired> retired_;
};

// The runtime of the process.
Runtime& DefaultRuntime();
void StartRuntime(std::stop_token shutdown);
void ReloadRuntime();
void StopRuntime();

}  // namespace orvo::sync
