/*
 * Keeps the outbox, the dead letters and the processed keys in memory under one mutex and writes
 * them out as a whole after a change. An item enters through Enqueue, is handed out by
 * ClaimPending once due, and leaves through MarkDelivered, waits again after MarkRetry, or turns
 * dead through MarkRetry or Abandon. Waiting times live in dueAt_ beside the items and are rebuilt
 * from the file by load. Methods whose names end in Locked expect the caller to hold the mutex,
 * and so does persist.
 */
#include "store/store.h"

#include <algorithm>

#include "core/config.h"
#include "core/logx.h"
#include "core/settings.h"
#include "core/util.h"
#include "store/codec.h"

namespace orvo::store {

namespace fs = std::filesystem;

namespace {

// At namespace scope so that it outlives every store call made while the
// process shuts down.
const logx::Logger kLog("store");

// The producer's value as the file will hold it: the JSON writer turns a NaN
// into null and replaces invalid UTF-8, so reading its text back keeps memory
// and file in agreement.
ordered_json Normalize(const ordered_json& payload) {
  try {
    return ordered_json::parse(DumpJSON(payload));
  } catch (const std::exception&) {
    // A value that cannot be written or read back is queued as null instead of making Enqueue
    // throw.
    return nullptr;
  }
}

// A file name part for a timestamp: the ISO text without colons.
std::string FileStamp(Clock::time_point t) {
  std::string s = util::FormatISO(t);
  std::replace(s.begin(), s.end(), ':', '-');
  return s;
}

}  // namespace

std::chrono::days ProcessedRetentionSetting() {
  std::string text = settings::ProcessedRetentionDays();
  if (text.empty()) return kDefaultProcessedRetention;
  // Text that is not an integer becomes 0 and takes the same path as a number out of range: 0,
  // 36501 and abc each give the warning and the default.
  long long days = settings::rule::ParseInteger(text).value_or(0);
  if (days >= 1 && days <= 36500) return std::chrono::days(days);
  kLog.Warn("Invalid ORVO_PROCESSED_RETENTION_DAYS; using the default",
            logx::Meta{{"value", text}, {"days", kDefaultProcessedRetention.count()}});
  return kDefaultProcessedRetention;
}

// load runs without the lock, since no other thread can have the object yet. The prune has to
// follow it to see the loaded keys; it does not write, so the dropped keys leave the file with the
// next change.
Store::Store(fs::path path, const Clock& clock, std::chrono::days retention)
    : path_(std::move(path)), clock_(clock), retention_(retention) {
  load();
  std::lock_guard lock(mu_);
  pruneProcessedLocked(true);
}

void Store::pruneProcessedLocked(bool force) {
  auto steadyNow = clock_.SteadyNow();
  // The hour is measured on the steady clock, so setting the wall clock does not shift it. The
  // cutoff below needs wall time, because the stored marks are wall times.
  if (!force && lastPrune_ && steadyNow - *lastPrune_ < std::chrono::hours(1)) return;
  lastPrune_ = steadyNow;
  auto cutoff = clock_.Now() - retention_;
  std::erase_if(processed_, [&](const auto& kv) {
    auto at = parseISO(kv.second);
    // With 30 days of retention, a mark 31 days old goes and one exactly 30 days old stays.
    return at && *at < cutoff;
  });
}

std::string Store::nowISO() const {
  return util::FormatISO(clock_.Now());
}

void Store::load() {
  auto bytes = util::ReadFile(path_);
  if (!bytes) return;  // no file yet (or unreadable): start empty
  auto state = DecodeState(*bytes);
  if (!state) {
    // Keep the bytes beside the file: the next change replaces the file.
    logx::Meta meta{{"error", state.error().message}};
    fs::path copy = path_;
    copy += ".corrupt-" + FileStamp(clock_.Now());
    if (auto saved = util::AtomicWriteFile(copy, *bytes, fs::perms(0644)); saved)
      meta["copy"] = copy.string();
    else
      meta["copyError"] = saved.error().message;
    kLog.Warn("Corrupt store file; starting empty", meta);
    return;
  }
  outbox_ = std::move(state->outbox);
  processed_ = std::move(state->processed);
  deadLetter_ = std::move(state->deadLetter);
  if (!outbox_) return;
  auto now = clock_.Now();
  auto steadyNow = clock_.SteadyNow();
  for (const Item& it : *outbox_) {
    if (it.status != kStatusPending || it.nextRetryAt.empty()) continue;
    auto at = parseISO(it.nextRetryAt);
    if (!at || *at <= now) continue;  // unreadable or past: due
    // After two failed attempts the delay is 60 s: a retry time 20 s ahead waits 20 s, one two
    // hours ahead waits 60 s.
    auto wait = std::min<Clock::duration>(*at - now, RetryDelay(it.attempts));
    dueAt_[it.id] = steadyNow + std::chrono::duration_cast<Clock::steady_point::duration>(wait);
  }
}

Result<> Store::persist() {
  std::string text;
  try {
    text = EncodeState(outbox_, processed_, deadLetter_);
  } catch (const std::exception& e) {
    return Fail(ErrorCode::Internal, std::string("encode store: ") + e.what());
  }
  auto written = util::AtomicWriteFile(path_, text, fs::perms(0644));
  long left = 0;
  if (!written && throttle_.Allow("persist", &left)) {
    logx::Meta meta{{"error", written.error().message}};
    if (left > 0) meta["suppressed"] = left;
    kLog.Warn("Failed to persist store", meta);
  }
  if (written) throttle_.Reset("persist");
  return written;
}

void Store::persistBestEffort() {
  // persist logged the failure; memory stays authoritative and the next
  // successful write carries this change too.
  (void)persist();
}

// The pointer leads into the outbox vector, so it holds only under the lock and until an item is
// added or removed.
Item* Store::findLocked(std::string_view id) {
  if (!outbox_) return nullptr;
  for (Item& it : *outbox_)
    if (it.id == id) return &it;
  return nullptr;
}

// The item stays in the outbox as dead, where Enqueue can find it by its key and revive it, and a
// copy goes to the dead letters. The copy is made before the status is set, so it keeps the status
// the item had.
void Store::moveToDeadLocked(Item& item, std::string_view errorText, const std::string& now) {
  if (auto at = dueAt_.find(item.id); at != dueAt_.end()) dueAt_.erase(at);
  std::string cut = CutError(errorText);
  Item copy = item;
  copy.lastError = cut;
  copy.updatedAt = now;
  if (!deadLetter_) deadLetter_.emplace();
  deadLetter_->push_back(std::move(copy));
  item.status = kStatusDead;
  item.lastError = std::move(cut);
  item.updatedAt = now;
}

Result<std::string> Store::Enqueue(std::string_view kind, std::string_view idempotencyKey,
                                   const ordered_json& payload) {
  // Done before the lock is taken, so converting a large payload does not hold up other callers.
  ordered_json value = Normalize(payload);
  std::lock_guard lock(mu_);
  std::string now = nowISO();
  if (outbox_) {
    for (Item& it : *outbox_) {
      if (it.idempotencyKey != idempotencyKey) continue;
      if (it.status != kStatusDead) return it.id;
      // Revive in place: createdAt and the position in the list stay.
      Item dead = it;
      // dueAt_ has no entry for the new id, so the revived item is due at once.
      it.id = util::NewUUID();
      it.kind = kind;
      it.payload = std::move(value);
      it.status = kStatusPending;
      it.attempts = 0;
      it.nextRetryAt.clear();
      it.lastError.clear();
      it.updatedAt = now;
      if (auto saved = persist(); !saved) {
        it = std::move(dead);
        return Fail(saved.error());
      }
      return it.id;
    }
  }
  Item it;
  it.id = util::NewUUID();
  it.kind = kind;
  it.idempotencyKey = idempotencyKey;
  it.payload = std::move(value);
  it.status = kStatusPending;
  it.createdAt = now;
  it.updatedAt = now;
  bool wasNull = !outbox_;
  if (wasNull) outbox_.emplace();
  outbox_->push_back(std::move(it));
  if (auto saved = persist(); !saved) {
    // Taken back, so a later Enqueue of the key writes it again instead of
    // finding an item that only memory holds.
    outbox_->pop_back();
    if (wasNull) outbox_.reset();
    return Fail(saved.error());
  }
  return outbox_->back().id;
}

std::vector<Item> Store::pendingLocked(std::string_view kind, bool dueOnly, int limit,
                                       const std::function<bool(const Item&)>& skip) const {
  std::vector<const Item*> found;
  if (outbox_) {
    auto now = clock_.SteadyNow();
    for (const Item& it : *outbox_) {
      if (it.status != kStatusPending) continue;
      if (!dueOnly && it.kind != kind) continue;
      if (dueOnly) {
        auto at = dueAt_.find(it.id);
        if (at != dueAt_.end() && at->second > now) continue;
      }
      if (skip && skip(it)) continue;
      found.push_back(&it);
    }
  }
  // Oldest createdAt first; equal times keep list order (the pointers rise
  // with it), so the order is the one a stable sort gives.
  auto older = [](const Item* a, const Item* b) {
    int c = a->createdAt.compare(b->createdAt);
    return c != 0 ? c < 0 : a < b;
  };
  std::size_t n = found.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < n) n = static_cast<std::size_t>(limit);
  // Only the first n places are sorted: with 500 matches and a limit of 10, the other 490 stay
  // unordered and are not copied.
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), found.end(),
                    older);
  std::vector<Item> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*found[i]);
  return out;
}

// Claiming changes nothing in the store. An item stays pending and due, and later calls return it
// again until MarkDelivered, MarkRetry or Abandon acts on it, so a caller with work in progress
// has to leave it out through skip.
std::vector<Item> Store::ClaimPending(int limit, const std::function<bool(const Item&)>& skip) {
  std::lock_guard lock(mu_);
  return pendingLocked({}, true, limit, skip);
}

std::vector<Item> Store::ReadPendingByKind(std::string_view kind, int limit) {
  std::lock_guard lock(mu_);
  std::vector<Item> items = pendingLocked(kind, false, limit);
  for (Item& it : items) it.QueuedAt = it.createdAt;
  return items;
}

void Store::MarkDelivered(std::string_view id, std::string_view idempotencyKey,
                          std::string_view kind) {
  std::lock_guard lock(mu_);
  bool changed = false;
  if (outbox_) {
    auto gone = std::erase_if(*outbox_, [&](const Item& it) { return it.id == id; });
    changed = gone > 0;
  }
  if (auto at = dueAt_.find(id); at != dueAt_.end()) dueAt_.erase(at);
  // The key is recorded even when no item has this id. Removal and mark share the one write below,
  // so they reach the file together.
  if (!idempotencyKey.empty() && !kind.empty()) {
    pruneProcessedLocked(false);
    processed_.insert_or_assign(std::string(idempotencyKey), nowISO());
    changed = true;
  }
  if (changed) persistBestEffort();
}

void Store::MarkRetry(std::string_view id, std::string_view errorText) {
  std::lock_guard lock(mu_);
  Item* it = findLocked(id);
  if (!it) return;
  auto t = clock_.Now();
  std::string now = util::FormatISO(t);
  it->attempts++;
  it->updatedAt = now;
  // The count is raised first, so the seventh failure still waits 1800 s and the eighth gives the
  // item up.
  if (it->attempts >= kMaxAttempts) {
    moveToDeadLocked(*it, errorText, now);
  } else {
    auto delay = RetryDelay(it->attempts);
    it->nextRetryAt = util::FormatISO(t + delay);
    it->lastError = CutError(errorText);
    dueAt_.insert_or_assign(it->id, clock_.SteadyNow() + delay);
  }
  persistBestEffort();
}

void Store::Abandon(std::string_view id, std::string_view reason) {
  std::lock_guard lock(mu_);
  Item* it = findLocked(id);
  if (!it) return;
  moveToDeadLocked(*it, reason, nowISO());
  persistBestEffort();
}

bool Store::IsProcessed(std::string_view key) {
  std::lock_guard lock(mu_);
  return processed_.find(key) != processed_.end();
}

void Store::MarkProcessed(std::string_view key) {
  std::lock_guard lock(mu_);
  pruneProcessedLocked(false);
  processed_.insert_or_assign(std::string(key), nowISO());
  persistBestEffort();
}

// pending and dead count the outbox by status, deadLetters the separate list. Reviving an item
// leaves its earlier dead letter in place, so deadLetters can be larger than dead.
Counts Store::Stats() {
  std::lock_guard lock(mu_);
  Counts c;
  if (outbox_) {
    for (const Item& it : *outbox_) {
      if (it.status == kStatusPending) c.pending++;
      if (it.status == kStatusDead) c.dead++;
    }
  }
  c.deadLetters = deadLetter_ ? static_cast<int>(deadLetter_->size()) : 0;
  return c;
}

// The static is initialized once, even when several threads make the first call together.
Store& Default() {
  // Never destroyed: background passes may still use it while the process exits.
  static Store* store = new Store(config::LocalAppDataStoreDir() / kFileName, SystemClock(),
                                 ProcessedRetentionSetting());
  return *store;
}

}  // namespace orvo::store
