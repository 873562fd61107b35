#pragma once
// The durable outbox: a persistent queue of work items with retries, dead
// letters and a map of processed keys. The whole state lives in memory and is
// rewritten to one JSON file (atomic write with fsync) before every changing
// call returns, so an item whose Enqueue succeeded survives a crash.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/throttle.h"

namespace orvo::store {

inline constexpr std::string_view kFileName = "orvo-local-store.json";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusDead = "dead";
// An item is given up when its failed attempts reach this count.
inline constexpr int kMaxAttempts = 8;
// lastError keeps at most this many bytes.
inline constexpr std::size_t kMaxErrorBytes = 2048;

// One work item. Members are written to the file in this order.
struct Item {
  std::string id;
  std::string kind;
  std::string idempotencyKey;
  ordered_json payload;  // the producer's value, kept as JSON with its member order
  std::string status;
  int attempts = 0;
  std::string nextRetryAt;  // omitted from the file when empty
  std::string lastError;    // omitted from the file when empty
  std::string createdAt;
  std::string updatedAt;
  // Set only on the results of ReadPendingByKind (= createdAt); never stored.
  std::string QueuedAt;

  // The payload as an object of text keys; an empty object when the payload is
  // not a JSON object.
  json PayloadMap() const;

  bool operator==(const Item&) const = default;
};

struct Counts {
  int pending = 0;
  int dead = 0;
  int deadLetters = 0;
};

// Delay after the n-th failed attempt: 30 s, 60 s, 2, 5, 10, 15, 30, 60 min;
// n is clamped to the table.
std::chrono::seconds RetryDelay(int attempts);

// Reads a retry time: the NowISO form, or RFC 3339 with a zone and optional
// fractional seconds. nullopt for anything else.
std::optional<Clock::time_point> parseISO(std::string_view text);

// lastError as stored: at most kMaxErrorBytes, never ending inside a UTF-8 sequence.
std::string CutError(std::string_view text);

// How long a processed key is kept. The longest repeat check of a producer
// is the return-record puller's: a record written to the practice software
// whose confirmation the cloud has not taken yet may be offered again after
// an outage of days (a practice closed over the holidays). Setting
// ORVO_PROCESSED_RETENTION_DAYS (whole days, at least 1).
inline constexpr std::chrono::days kDefaultProcessedRetention{30};
std::chrono::days ProcessedRetentionSetting();

class Store {
 public:
  // Loads path at once; a missing file gives an empty store, a corrupt one is
  // reported, copied aside and replaced by the next change. Processed keys
  // older than retention go on load and with later changes.
  explicit Store(std::filesystem::path path, const Clock& clock = SystemClock(),
                 std::chrono::days retention = kDefaultProcessedRetention);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds an item, or returns the id of the live item with the same key (no
  // write), or revives the dead item with that key under a new id. Succeeds
  // only once the item is in the file: when the write fails, the change is
  // taken back and the write error returned, so the producer keeps its source
  // and tries again later.
  Result<std::string> Enqueue(std::string_view kind, std::string_view idempotencyKey,
                              const ordered_json& payload);
  // Due pending items, oldest createdAt first, at most limit when limit > 0.
  // Items for which skip holds are left alone and do not count towards the
  // limit; skip runs under the store's lock and must not call the store.
  std::vector<Item> ClaimPending(int limit, const std::function<bool(const Item&)>& skip = {});
  // Pending items of kind (due or not) with QueuedAt, ordered and cut like ClaimPending.
  std::vector<Item> ReadPendingByKind(std::string_view kind, int limit);
  // Removes the item; records key in processed when key and kind are non-empty.
  void MarkDelivered(std::string_view id, std::string_view idempotencyKey, std::string_view kind);
  // The other changes stay in memory when their write fails (it is logged) and
  // reach the file with the next successful write.

  // Counts a failed attempt and schedules the next one, or gives the item up.
  // The file keeps the retry time as a wall-clock time (nextRetryAt); while
  // the process runs, the item waits for its delay on the steady clock, so a
  // step of the wall clock neither holds it back nor spends a retry early.
  void MarkRetry(std::string_view id, std::string_view errorText);
  // Gives the item up at once.
  void Abandon(std::string_view id, std::string_view reason);
  bool IsProcessed(std::string_view key);
  void MarkProcessed(std::string_view key);
  Counts Stats();

  const std::filesystem::path& Path() const { return path_; }

 private:
  void load();
  // Writes the whole state; a failed write is logged and returned.
  Result<> persist();
  // persist for the changes that keep working from memory when the write fails.
  void persistBestEffort();
  Item* findLocked(std::string_view id);
  void moveToDeadLocked(Item& item, std::string_view errorText, const std::string& now);
  std::vector<Item> pendingLocked(std::string_view kind, bool dueOnly, int limit,
                                  const std::function<bool(const Item&)>& skip = {}) const;
  std::string nowISO() const;
  // Drops processed keys marked more than the retention before now: on load,
  // then at most once an hour with a change, so the file stays small. A key
  // with a time after now (written before the wall clock went back) or one
  // that cannot be read stays.
  void pruneProcessedLocked(bool force);

  std::mutex mu_;
  const std::filesystem::path path_;
  const Clock& clock_;
  const std::chrono::days retention_;
  std::optional<Clock::steady_point> lastPrune_;
  // nullopt while a list was never filled: it is written as null.
  std::optional<std::vector<Item>> outbox_;
  std::map<std::string, std::string, std::less<>> processed_;
  std::optional<std::vector<Item>> deadLetter_;
  // Item id -> steady time before which the item is not claimed. Set by
  // MarkRetry, and on load from nextRetryAt, cut to the item's delay from
  // now: a retry time further ahead than its schedule allows was written
  // before the wall clock went back, and waits no longer than the delay.
  // Items without an entry are due.
  std::map<std::string, Clock::steady_point, std::less<>> dueAt_;
  // A full disk fails every write: one warning a minute.
  LogThrottle throttle_{clock_};
};

// The one store of the process, in LocalAppDataStoreDir, loaded on first use.
Store& Default();

}  // namespace orvo::store
