/*
 * Runs the folder watcher and the heartbeat as one generation of two threads that start and stop
 * together. A start first ends the previous generation, then checks the config switch, the token
 * and the folders in that order, and an early exit leaves a status but no threads. Both threads
 * watch the generation's own stop source, which the shutdown token also triggers through a
 * callback. Stopping joins the watcher but parks the heartbeat thread in retired_, because a beat
 * may be in the middle of a request; the destructor waits for those. Each beat posts the heartbeat
 * and, if an answer came, pulls return records into the outbox.
 */
#include "sync/runtime.h"

#include <mutex>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <system_error>

#include "core/config.h"
#include "core/logx.h"
#include "core/util.h"
#include "sync/discovery.h"
#include "sync/folders.h"
#include "sync/smb.h"
#include "core/hook.h"
#include "sync/paths.h"
#include "sync/ruecksatz.h"
#include "sync/status.h"
#include "sync/ticker.h"
#include "sync/watcher.h"

namespace orvo::sync {

namespace fs = std::filesystem;

namespace {

const logx::Logger kLog("orvo-sync");

}  // namespace

Result<> probeWriteDetail(const std::string& dir, const Clock& clock) {
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  // Time plus a random part keeps probes apart when several run in the same shared folder at once.
  fs::path probe = fs::path(dir) /
                   (".orvo-smb-test-" + std::to_string(nanos) + "-" + util::NewUUID().substr(0, 8));
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (out) out << "ok";
    // Closed before the test, since buffered bytes reach the disk here and a full or read-only
    // share may show its error only now.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(probe, ec);
      return Fail(ErrorCode::PermissionDenied, "open " + probe.string() + ": write failed");
    }
  }
  std::error_code ec;
  fs::remove(probe, ec);
  return {};
}

Result<> folderWritable(const std::string& dir, const Clock& clock) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Fail(ErrorCode::PermissionDenied, "mkdir " + dir + ": " + ec.message());
  }
  return probeWriteDetail(dir, clock);
}

std::vector<std::string> foldersInaccessible(const Config& cfg, const Clock& clock) {
  std::vector<std::string> failed;
  for (const auto& p : syncFolderPaths(cfg)) {
    // The configured form goes into the result, while the test runs on the local path. A path that
    // cannot be made absolute is tested as it stands.
    std::string abs = absPath(p).value_or(p);
    if (!folderWritable(LocalFolderPath(abs), clock)) failed.push_back(abs);
  }
  return failed;
}

ordered_json heartbeatBody(store::Store& st, const Clock& clock) {
  Config cfg = LoadConfig();
  store::Counts counts = st.Stats();
  return ordered_json{
      {"version", config::ReadLocalVersion(config::OrvoHome())},
      {"syncEnabled", cfg.Enabled},
      {"setupCompleted", cfg.SetupCompleted},
      {"outbox",
       ordered_json{
           {"pending", counts.pending}, {"dead", counts.dead}, {"deadLetter", counts.deadLetters}}},
      {"ts", util::NowISO(clock)},
  };
}

// The thread functions take no stop_token, so a jthread's own stop request does not reach them;
// `stop` is the signal that ends both.
struct Runtime::Generation {
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::jthread watcher;
  std::jthread heartbeat;
  // Shared, because the heartbeat thread can outlive its Generation: the thread sets the flag, and
  // the Retired entry reads it.
  std::shared_ptr<std::atomic<bool>> heartbeatDone = std::make_shared<std::atomic<bool>>(false);
};

struct Runtime::Retired {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

Runtime::Runtime(const Clock& clock, RuntimeDeps deps) : clock_(clock), deps_(std::move(deps)) {}

Runtime::~Runtime() {
  std::lock_guard lk(lifecycleMu_);
  // Must run before the clear below, as it moves the running heartbeat into retired_. The threads
  // use this object, so they have to end before its members do.
  stopLocked();
  retired_.clear();  // joins the heartbeat tasks that are still finishing a beat
}

void Runtime::Start(std::stop_token base) {
  {
    // Released before startInternal, which takes lifecycleMu_ first and baseMu_ inside it.
    std::lock_guard lk(baseMu_);
    base_ = std::move(base);
  }
  startInternal();
}

void Runtime::Reload() {
  startInternal();
}

void Runtime::Stop() {
  std::lock_guard lk(lifecycleMu_);
  stopLocked();
}

size_t Runtime::FinishingBeats() {
  std::lock_guard lk(lifecycleMu_);
  return static_cast<size_t>(
      std::ranges::count_if(retired_, [](const Retired& r) { return !r.done->load(); }));
}

// The caller holds lifecycleMu_. With nothing running it still clears finished heartbeats and sets
// the status.
void Runtime::stopLocked() {
  if (running_) {
    running_->stop.request_stop();
    // A scan in progress completes first; the watcher is gone when this returns.
    if (running_->watcher.joinable()) running_->watcher.join();
    retired_.push_back(Retired{std::move(running_->heartbeat), running_->heartbeatDone});
    running_.reset();
  }
  // Erasing an entry joins its thread. The flag is the last thing the thread sets, so this hardly
  // waits.
  std::erase_if(retired_, [](const Retired& r) { return r.done->load(); });
  setRuntimeStatus(false, "stopped", {});
}

bool Runtime::foldersAccessibleWithRetry(const Config& cfg, std::stop_token base,
                                         std::vector<std::string>& failed) {
  for (int attempt = 1; attempt <= kFolderCheckAttempts; ++attempt) {
    failed = foldersInaccessible(cfg, clock_);
    if (failed.empty()) return true;
    // No pause follows the last attempt: three attempts with two pauses of 5 s make about 10 s. A
    // stop request during a pause ends the check with false.
    if (attempt < kFolderCheckAttempts && !clock_.SleepFor(kFolderCheckPause, base)) return false;
  }
  return false;
}

void Runtime::startInternal() {
  std::lock_guard lk(lifecycleMu_);
  stopLocked();

  Config cfg = LoadConfig();
  if (!cfg.Enabled) {
    setRuntimeStatus(false, "disabled", {});
    kLog.Info("Disabled in config; skipping watchers and heartbeat.");
    return;
  }
  std::string token = deps_.loadToken ? deps_.loadToken() : TokenFromSource();
  if (token.empty()) {
    setRuntimeStatus(false, "no_certificate", {});
    kLog.Info("No certificate token yet; skipping watcher and heartbeat until enrolled.");
    return;
  }
  cfg = adoptModulOrdner(adoptAbrechnungFolder(cfg));

  std::stop_token base;
  {
    std::lock_guard blk(baseMu_);
    base = base_;
  }
  std::vector<std::string> failed;
  if (!foldersAccessibleWithRetry(cfg, base, failed)) {
    if (base.stop_requested()) return;  // shutting down: stays "stopped"
    setRuntimeStatus(false, "folders_unreachable", failed);
    kLog.Error("Network folders not accessible; skipping watcher and heartbeat",
               {{"failed", failed}});
    return;
  }

  setRuntimeStatus(true, "", {});
  auto gen = std::make_unique<Generation>();
  std::stop_source genStop = gen->stop;
  // The callback holds a copy of the stop source, which shares its state, so it needs no pointer
  // to the Generation. If base is already stopped, it runs right here and the threads start with
  // the stop requested.
  gen->link.emplace(base, std::function<void()>([genStop]() mutable { genStop.request_stop(); }));

  auto watcher = std::make_unique<Watcher>(LocalFolders(cfg), deps_.outbox);
  gen->watcher = std::jthread(
      [this, w = std::move(watcher), st = gen->stop.get_token()] { w->Run(st, clock_); });
  // Token and flag are captured by value, so the loop can finish its beat after the Generation is
  // gone.
  gen->heartbeat = std::jthread([this, st = gen->stop.get_token(), done = gen->heartbeatDone] {
    heartbeatLoop(st);
    done->store(true);
  });
  running_ = std::move(gen);
}

void Runtime::heartbeatLoop(std::stop_token st) {
  Ticker ticker(clock_, kHeartbeatEvery);
  // The first beat goes out at once, not after the first 300 s. An exception leaving the thread
  // function would end the process, so it is caught for each beat.
  do {
    try {
      beat();
    } catch (const std::exception& e) {
      kLog.Warn("Heartbeat request failed", {{"error", e.what()}});
    }
  } while (ticker.Wait(st));
}

void Runtime::beat() {
  // No answer at all skips the pull; an error status is logged and the pull still runs. The config
  // is loaded anew for both, so a changed outbound folder counts from the next beat.
  auto status = proxyPostJSON("/client/heartbeat", heartbeatBody(deps_.outbox.Store(), clock_));
  if (!status) {
    kLog.Warn("Heartbeat request failed", {{"error", status.error().message}});
    return;
  }
  if (*status >= 400) kLog.Warn("Heartbeat failed", {{"status", *status}});
  (void)pullRuecksaetze(LoadConfig(), deps_.outbox);
}

namespace {
Hook<std::function<std::string()>> tokenSource("sync token source");
}  // namespace

void SetTokenSource(std::function<std::string()> source) {
  tokenSource.Set(std::move(source));
}

// Without a source the result is empty, and startInternal then stops with "no_certificate".
std::string TokenFromSource() {
  auto source = tokenSource.Get();
  return source ? source() : std::string();
}

Runtime& DefaultRuntime() {
  static Runtime* r = new Runtime();  // lives until the process ends
  return *r;
}

void StartRuntime(std::stop_token shutdown) {
  DefaultRuntime().Start(std::move(shutdown));
}
void ReloadRuntime() {
  DefaultRuntime().Reload();
}
void StopRuntime() {
  DefaultRuntime().Stop();
}

}  // namespace orvo::sync
