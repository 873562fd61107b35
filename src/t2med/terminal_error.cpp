/*
 * Turns failure reports into outbox items and later posts those items to the cloud. Queue shortens
 * the texts, filters repeats through a table in memory guarded by mu_, writes the record to the
 * store and wakes the worker. The worker hands each item to handleT2medErrorItem, once
 * RegisterOutboxKinds has connected it, and the item is marked delivered only after a confirmed
 * reply. FlushTerminalErrors swaps items that wait for a retry for fresh copies and runs a pass at
 * once.
 */
#include "t2med/terminal_error.h"

#include <fmt/format.h>

#include "cloud/backend.h"
#include "core/logx.h"
#include "core/util.h"
#include "outbox/outbox.h"
#include "t2med/detail.h"

namespace orvo::t2med {

// truncateStr cuts by the store's limit while the header promises kMaxAuditBytes. Changing only
// one of the two constants stops the build here.
static_assert(kMaxAuditBytes == store::kMaxErrorBytes,
              "audit texts are cut like the store's error texts");

std::string truncateStr(std::string_view text) {
  return store::CutError(text);
}

namespace {

const outbox::KindDeclaration kT2medErrorKind(kKindT2medError);
// Every report is an item of its own: "t2med_error:<uuid>".
std::string newItemKey() {
  return std::string(kKindT2medError) + ":" + util::NewUUID();
}
}  // namespace

// Source "t2med", operation "login", code 5 and status "X" give "t2med|login|5|X"; without a code
// the third part is empty, which keeps it distinct from code 0. The details are not part of the
// key, so reports that differ only there count as duplicates.
std::string auditDedupeKey(const TerminalErrorReport& report) {
  return fmt::format("{}|{}|{}|{}", report.source, report.operation,
                     report.code ? std::to_string(*report.code) : "", report.statusText);
}

ordered_json auditRecord(const TerminalErrorReport& report) {
  auto textOrNull = [](const std::string& s) {
    return s.empty() ? ordered_json() : ordered_json(s);
  };
  ordered_json record = ordered_json::object();
  record["source"] = textOrNull(report.source);
  record["t2medCode"] = report.code ? ordered_json(*report.code) : ordered_json();
  record["statusText"] = textOrNull(report.statusText);
  record["operation"] = textOrNull(report.operation);
  record["details"] = textOrNull(report.details);
  return record;
}

// The clock is held by reference and the store by pointer, so both must outlive the queue.
TerminalErrorQueue::TerminalErrorQueue(const Clock& clock, store::Store* store,
                                       std::function<void()> kick)
    : clock_(clock), store_(store), kick_(std::move(kick)) {}

void TerminalErrorQueue::pruneLocked(Clock::time_point now) {
  // The caller must hold mu_. A key queued at 12:00:00 still blocks at 12:00:14 and is dropped at
  // 12:00:15. Without the first condition, a clock set back by an hour would keep blocking a key
  // for more than an hour.
  std::erase_if(lastQueued_, [&](const auto& entry) {
    return entry.second > now || now - entry.second >= kDedupeWindow;
  });
}

bool TerminalErrorQueue::Queue(TerminalErrorReport report) {
  // Cutting and defaulting come before the key is built, so the key matches what gets stored:
  // texts that differ only beyond the cut are the same report, and so are an empty source and
  // "t2med".
  report.statusText = truncateStr(report.statusText);
  report.details = truncateStr(report.details);
  if (report.source.empty()) report.source = "t2med";
  std::string key = auditDedupeKey(report);

  bool duplicate = false;
  {
    // Lookup and reservation happen under one lock, so of two threads with the same report only
    // one goes on to the store. The lock ends before the store write, which then does not hold up
    // other reporters. A hit keeps the old time: of identical reports at 0, 10 and 16 seconds, the
    // first and the third are queued.
    std::lock_guard lk(mu_);
    auto now = clock_.Now();
    // What is left after pruning was queued within the window.
    pruneLocked(now);
    auto [it, inserted] = lastQueued_.try_emplace(key, now);
    duplicate = !inserted;
  }
  if (duplicate) {
    detail::logger().Info("Skipping duplicate terminal error within dedupe window.",
                          logx::Meta{{"operation", report.operation}});
    return false;
  }

  store::Store& st = store_ ? *store_ : store::Default();
  if (auto queued = st.Enqueue(kKindT2medError, newItemKey(), auditRecord(report)); !queued) {
    // Not queued: the key is released, so the same failure reported again is
    // tried again instead of being dropped as a duplicate of nothing.
    {
      std::lock_guard lk(mu_);
      lastQueued_.erase(key);
    }
    detail::logger().Error(
        "Terminal error could not be queued",
        logx::Meta{{"operation", report.operation}, {"error", queued.error().message}});
    return false;
  }
  // Kicked only after the record is stored, so that the woken worker can find it.
  if (kick_)
    kick_();
  else
    outbox::Kick();
  return true;
}

// Does not prune, so expired keys still count until the next Queue call.
std::size_t TerminalErrorQueue::Remembered() const {
  std::lock_guard lk(mu_);
  return lastQueued_.size();
}

TerminalErrorQueue& DefaultTerminalErrorQueue() {
  // Built on first use; C++ makes this initialization thread-safe.
  static TerminalErrorQueue queue;
  return queue;
}

void QueueTerminalError(std::string_view source, std::optional<int> code,
                        std::string_view statusText, std::string_view operation,
                        std::string_view details) {
  DefaultTerminalErrorQueue().Queue(
      TerminalErrorReport{std::string(source), code, std::string(statusText),
                          std::string(operation), std::string(details)});
}

void QueueTerminalError(const TerminalErrorReport& report) {
  DefaultTerminalErrorQueue().Queue(report);
}

namespace {

Error deliveryError(std::string message) {
  return Error{ErrorCode::Unavailable, std::move(message)};
}

// The request body: the five keys of the record, absent ones null, and a
// missing source defaulted.
ordered_json deliveryBody(const store::Item& item) {
  const ordered_json& payload = item.payload;
  ordered_json body = ordered_json::object();
  for (const char* key : {"source", "t2medCode", "statusText", "operation", "details"}) {
    // A payload that is not an object is treated as having none of the keys, so it is still
    // posted, with nulls and the default source.
    auto it = payload.is_object() ? payload.find(key) : payload.end();
    body[key] = it != payload.end() ? *it : ordered_json();
  }
  const ordered_json& source = body["source"];
  if (source.is_null() || (source.is_string() && source.get_ref<const std::string&>().empty()))
    body["source"] = "t2med";
  return body;
}

bool replyOk(const std::string& text) {
  // With exceptions turned off, unparsable text yields a discarded value, which is not an object.
  // An HTML page sent with status 200 thus counts as a failure, and so does "ok": 1, since only
  // the boolean true is accepted.
  json reply = json::parse(text, nullptr, false);
  if (!reply.is_object()) return false;
  auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<> handleT2medErrorItem(const store::Item& item, store::Store& st) {
  auto req = backend::NewAuthedRequest("POST", kT2medErrorPath, DumpJSON(deliveryBody(item)));
  if (!req) return std::unexpected(deliveryError("backend client not configured"));
  req->headers.Set("Content-Type", "application/json");
  // The key belongs to the item and is not made up per attempt, so the server can recognise a
  // repeat after a reply was lost.
  req->headers.Set(http::kIdempotencyKeyHeader, item.idempotencyKey);

  auto res = backend::Client().Do(*req);
  if (!res) return std::unexpected(res.error());
  if (res->status >= 200 && res->status < 300 && replyOk(res->body)) {
    st.MarkDelivered(item.id, item.idempotencyKey, kKindT2medError);
    return {};
  }
  // The message carries only the status, so a 200 whose body lacks "ok": true appears as "HTTP
  // 200".
  return std::unexpected(deliveryError(fmt::format("t2med-error sync HTTP {}", res->status)));
}

Result<> handleT2medErrorItem(const store::Item& item) {
  return handleT2medErrorItem(item, store::Default());
}

void RegisterOutboxKinds(outbox::Worker& worker, store::Store& st) {
  // The handler keeps a reference to st, which must therefore live as long as the worker may call
  // it.
  worker.Register(std::string(kKindT2medError),
                  [&st](const store::Item& item) { return handleT2medErrorItem(item, st); });
}

void RegisterOutboxKinds() {
  outbox::Register(std::string(kKindT2medError),
                   [](const store::Item& item) { return handleT2medErrorItem(item); });
}

namespace {

// Items waiting for a later retry cannot be in a running pass: a pass only
// claims due items and reschedules them when it is done with them.
void rearmWaiting(store::Store& st, const Clock& clock) {
  auto now = clock.Now();
  for (const store::Item& item : st.ReadPendingByKind(kKindT2medError, 0)) {
    auto due = store::parseISO(item.nextRetryAt);
    // At 12:00 an item due at 12:05 is replaced, while one due at 11:59 is left to the coming
    // pass. An item whose retry time cannot be read is left alone as well.
    if (!due || *due <= now) continue;
    // The copy first: a crash in between leaves a duplicate, never a loss. A
    // copy that is not stored leaves the waiting item as it is.
    auto copy = st.Enqueue(kKindT2medError, newItemKey(), item.payload);
    if (!copy) {
      detail::logger().Warn("Terminal error kept for its scheduled retry",
                            logx::Meta{{"error", copy.error().message}});
      continue;
    }
    st.MarkDelivered(item.id, "", "");
  }
}

}  // namespace

void FlushTerminalErrors() {
  // Re-arming has to come before the pass, which claims due items only and would otherwise skip
  // the waiting ones.
  rearmWaiting(store::Default(), SystemClock());
  outbox::RunTick();
}

void FlushTerminalErrors(outbox::Worker& worker, store::Store& st, const Clock& clock) {
  rearmWaiting(st, clock);
  worker.RunTick();
}

}  // namespace orvo::t2med
