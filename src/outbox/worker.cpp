#include <exception>

#include "core/logx.h"
#include "core/wiring.h"
#include "outbox/outbox.h"

namespace orvo::outbox {

namespace {

// At namespace scope so that it outlives the process-wide worker.
const logx::Logger kLog("outboxWorker");

// A handler that throws counts as a failed attempt; it never ends the pass.
Result<> Call(const Handler& handler, const store::Item& item) {
  try {
    return handler(item);
  } catch (const std::exception& e) {
    return Fail(ErrorCode::Internal, std::string("handler threw: ") + e.what());
  } catch (...) {
    return Fail(ErrorCode::Internal, "handler threw an unknown exception");
  }
}

}  // namespace

Worker::Worker(const Clock& clock) : store_(nullptr), clock_(clock) {}

Worker::Worker(store::Store& store, const Clock& clock) : store_(&store), clock_(clock) {}

Worker::~Worker() { Stop(); }

void Worker::Stop() {
  shutdownLink_.reset();
  periodic_ = std::jthread();  // requests stop and joins
  std::jthread kicked;
  {
    std::lock_guard lk(kickMu_);
    kicked = std::move(kickThread_);
  }
}

store::Store& Worker::storeRef() {
  return store_ ? *store_ : store::Default();
}

void Worker::Register(const std::string& kind, Handler handler) {
  std::lock_guard lk(mu_);
  handlers_.insert_or_assign(kind, std::move(handler));
}

void Worker::SetHold(const std::string& kind, Hold hold) {
  std::lock_guard lk(mu_);
  holds_.insert_or_assign(kind, std::move(hold));
}

bool Worker::Handles(std::string_view kind) {
  std::lock_guard lk(mu_);
  return handlers_.contains(kind);
}

Handler Worker::handlerFor(const std::string& kind) {
  std::lock_guard lk(mu_);
  auto it = handlers_.find(kind);
  return it == handlers_.end() ? Handler() : it->second;
}

bool Worker::tryBeginPass(bool kicked) {
  std::lock_guard lk(mu_);
  if (running_) {
    // The running pass may have claimed its items before the kicker's item
    // was in the store: one more pass follows it.
    if (kicked) again_ = true;
    return false;
  }
  running_ = true;
  return true;
}

bool Worker::endPass() {
  std::lock_guard lk(mu_);
  if (again_) {
    again_ = false;
    return false;  // the flag stays set for the pass that follows
  }
  running_ = false;
  return true;
}

bool Worker::RunTick() {
  if (!tryBeginPass(false)) return false;
  runPasses();
  return true;
}

void Worker::runPasses() {
  do runPass();
  while (!endPass());
}

void Worker::runPass() {
  try {
    store::Store& st = storeRef();
    std::map<std::string, std::function<bool(const store::Item&)>, std::less<>> held;
    {
      std::map<std::string, Hold, std::less<>> holds;
      {
        std::lock_guard lk(mu_);
        holds = holds_;
      }
      for (const auto& [kind, hold] : holds)
        if (auto test = hold(st)) held.emplace(kind, std::move(test));
    }
    std::function<bool(const store::Item&)> skip;
    if (!held.empty())
      skip = [&held](const store::Item& item) {
        auto it = held.find(item.kind);
        return it != held.end() && it->second(item);
      };
    for (const store::Item& item : st.ClaimPending(kItemsPerPass, skip)) {
      Handler handler = handlerFor(item.kind);
      if (!handler) {
        st.MarkRetry(item.id, "unknown kind " + item.kind);
        continue;
      }
      Result<> done = Call(handler, item);
      if (!done) {
        kLog.Warn(
            "Outbox item failed",
            logx::Meta{{"id", item.id}, {"kind", item.kind}, {"error", done.error().message}});
        st.MarkRetry(item.id, done.error().message);
      }
    }
  } catch (const std::exception& e) {
    kLog.Error("Outbox pass failed", logx::Meta{{"error", e.what()}});
  } catch (...) {
    kLog.Error("Outbox pass failed");
  }
}

void Worker::Kick() {
  std::jthread previous;
  std::lock_guard lk(kickMu_);
  if (!tryBeginPass(true)) return;
  // The last kick's pass has ended (the flag was free), so joining its thread
  // when `previous` goes out of scope takes no time.
  previous = std::move(kickThread_);
  try {
    kickThread_ = std::jthread([this] { runPasses(); });
  } catch (const std::exception& e) {
    {
      std::lock_guard flag(mu_);
      running_ = false;
    }
    kLog.Error("Outbox pass failed", logx::Meta{{"error", e.what()}});
  }
}

void Worker::Start(std::stop_token shutdown, Clock::duration interval) {
  if (interval <= Clock::duration::zero()) interval = kDefaultInterval;
  {
    std::lock_guard lk(kickMu_);
    if (periodic_.joinable()) return;
    periodic_ = std::jthread([this, interval](std::stop_token st) { loop(st, interval); });
    shutdownLink_.emplace(std::move(shutdown), [this] { periodic_.request_stop(); });
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  kLog.Info("Outbox worker started", logx::Meta{{"intervalMs", ms}});
}

void Worker::loop(std::stop_token st, Clock::duration wallInterval) {
  // On the steady clock: a step of the wall clock neither stops the passes
  // nor runs them early.
  auto interval = std::chrono::duration_cast<Clock::steady_point::duration>(wallInterval);
  RunTick();
  auto next = clock_.SteadyNow() + interval;
  std::unique_lock lk(waitMu_);
  for (;;) {
    clock_.WaitUntilSteady(lk, waitCv_, next, st, [] { return false; });
    if (st.stop_requested()) return;
    lk.unlock();
    RunTick();  // skipped while a kicked pass runs: ticks do not pile up
    lk.lock();
    auto now = clock_.SteadyNow();
    do next += interval;
    while (next <= now);
  }
}

Worker& DefaultWorker() {
  static Worker worker;
  return worker;
}

KindDeclaration::KindDeclaration(std::string_view kind) {
  wiring::Declare("outbox kind \"" + std::string(kind) + "\"",
                  [k = std::string(kind)] { return DefaultWorker().Handles(k); });
}

void Register(const std::string& kind, Handler handler) {
  DefaultWorker().Register(kind, std::move(handler));
}
void SetHold(const std::string& kind, Hold hold) {
  DefaultWorker().SetHold(kind, std::move(hold));
}
void RunTick() {
  DefaultWorker().RunTick();
}
void Start(std::stop_token shutdown, Clock::duration interval) {
  DefaultWorker().Start(std::move(shutdown), interval);
}
void Kick() {
  DefaultWorker().Kick();
}
void Stop() { DefaultWorker().Stop(); }

}  // namespace orvo::outbox
