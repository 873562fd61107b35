#pragma once
// The driver of the outbox: handlers by item kind and the worker pass that
// claims due items from the store and hands them over. At most one pass runs
// at a time; a timer pass started while another runs is skipped, a kick
// during a pass makes one more pass follow it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "store/store.h"

namespace orvo::outbox {

// Handles one item (a copy). On success the handler itself settles the item
// (MarkDelivered, or Abandon for a permanent refusal); an error schedules a retry.
using Handler = std::function<Result<>(const store::Item&)>;
// Asked once per pass, before the claim: a test of the items of its kind that
// the pass leaves alone (true = not claimed), or an empty function when every
// due item of the kind may be claimed. It may use the store; the test it
// gives runs under the store's lock and must not.
using Hold = std::function<std::function<bool(const store::Item&)>(store::Store&)>;

inline constexpr int kItemsPerPass = 10;
inline constexpr std::chrono::seconds kDefaultInterval{15};

class Worker {
 public:
  // Works on store::Default(), looked up at the first pass.
  explicit Worker(const Clock& clock = SystemClock());
  // Works on the given store, which must outlive the worker.
  explicit Worker(store::Store& store, const Clock& clock = SystemClock());
  // Stops the periodic task and waits for running passes of this worker's own tasks.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Registering a kind again replaces its handler.
  void Register(const std::string& kind, Handler handler);
  bool Handles(std::string_view kind);
  // Items that wait for something outside (a folder that must be free) are
  // held back, so they do not take the places of a pass from other items.
  void SetHold(const std::string& kind, Hold hold);

  // One pass over at most kItemsPerPass due items on the calling thread.
  // Returns false when it was skipped because another pass was running.
  bool RunTick();

  // Starts the periodic task: a pass at once, then one per interval until
  // shutdown fires (or the worker is destroyed). An interval of 0 or less
  // means 15 s. A second Start is ignored.
  void Start(std::stop_token shutdown, Clock::duration interval);

  // Starts a pass on a background thread and returns at once. During a
  // running pass it asks for one more pass right after that one (kicks
  // during a pass do not add up), so an item enqueued after the running
  // pass claimed its items does not wait for the next timer pass.
  void Kick();
  // Ends the periodic loop and waits for the running pass; a later Kick or
  // Start works again.
  void Stop();

 private:
  // Sets the running flag; when a pass runs already, a kick asks for another.
  bool tryBeginPass(bool kicked);
  // Clears the running flag, or keeps it and returns false when another pass
  // was asked for.
  bool endPass();
  // Passes until no further one was asked for; the flag is set on entry.
  void runPasses();
  void runPass();
  void runPassLogged();
  Handler handlerFor(const std::string& kind);
  store::Store& storeRef();
  void loop(std::stop_token st, Clock::duration interval);

  store::Store* store_;
  const Clock& clock_;

  // The worker lock: the registry and the running flag only. It is never held
  // while a handler or the store runs.
  std::mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, Hold, std::less<>> holds_;
  bool running_ = false;
  bool again_ = false;

  // The thread of the last kick; replaced (and joined) by the next kick.
  std::mutex kickMu_;
  std::jthread kickThread_;

  // The periodic task and the link from the shutdown signal to it.
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;
  std::jthread periodic_;
  std::optional<std::stop_callback<std::function<void()>>> shutdownLink_;
};

// The worker of the process (on store::Default()), created on first use.
Worker& DefaultWorker();

// A kind that this program's producers queue, declared at namespace scope
// next to its producer: the start-up check (core/wiring.h) names a declared
// kind that the process's worker has no handler for.
class KindDeclaration {
 public:
  explicit KindDeclaration(std::string_view kind);
};

// The same operations on DefaultWorker(); kinds are registered at program start.
void Register(const std::string& kind, Handler handler);
void SetHold(const std::string& kind, Hold hold);
void RunTick();
void Start(std::stop_token shutdown, Clock::duration interval);
void Kick();
void Stop();

}  // namespace orvo::outbox
