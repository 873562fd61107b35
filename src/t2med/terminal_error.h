#pragma once
// Terminal errors: failures on the terminal that the practice should see in
// the cloud (failed T2med calls from the kiosk, a changed APS certificate,
// refused outbound GDT orders and return records).
//
// A failure becomes an audit record that is queued in the durable outbox
// under the kind "t2med_error" and delivered by the outbox worker to
// POST /api/v1/client/t2med-error with the terminal credential. Identical
// reports within 15 s are queued once. The /t2med/ routes answer their
// failures through sendT2medError, which queues the record and writes the
// JSON error reply with a message for the patient.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http.h"
#include "store/store.h"
#include "t2med/errors.h"
#include "t2med/pin.h"

namespace orvo::outbox {
class Worker;
}

namespace orvo::t2med {

inline constexpr std::string_view kKindT2medError = "t2med_error";
inline constexpr std::string_view kT2medErrorPath = "/api/v1/client/t2med-error";
inline constexpr std::chrono::seconds kDedupeWindow{15};
// Status text and details keep at most this many bytes.
inline constexpr std::size_t kMaxAuditBytes = 2048;

inline constexpr std::string_view kMsgCard =
    "Die Gesundheitskarte konnte nicht gelesen werden. Bitte informieren Sie das Personal.";
inline constexpr std::string_view kMsgRegistration =
    "Die Anmeldung konnte nicht abgeschlossen werden. Bitte informieren Sie das Personal.";
inline constexpr std::string_view kMsgGeneric =
    "Es ist ein Fehler aufgetreten. Bitte informieren Sie das Personal.";
inline constexpr std::string_view kGenericClientError =
    "Ein Fehler ist aufgetreten - bitte Eingabe überprüfen";

// The first kMaxAuditBytes bytes of text, never ending inside a UTF-8 sequence.
std::string truncateStr(std::string_view text);

// source|operation|code|statusText of a report as queued (texts already cut).
std::string auditDedupeKey(const TerminalErrorReport& report);

// The outbox payload: source, t2medCode, statusText, operation, details;
// empty texts and an absent code are null.
ordered_json auditRecord(const TerminalErrorReport& report);

// The queue with its duplicate table. Reports whose key was queued less than
// kDedupeWindow ago are dropped; the window counts from the last report that
// was actually queued. Every call first forgets the keys older than the
// window (and any stamped in the future after the clock was set back), so the
// table holds only the keys of the last 15 s.
class TerminalErrorQueue {
 public:
  // store nullptr: store::Default(); kick empty: outbox::Kick().
  explicit TerminalErrorQueue(const Clock& clock = SystemClock(), store::Store* store = nullptr,
                              std::function<void()> kick = {});

  // Cuts the texts, defaults an empty source to "t2med", drops a duplicate
  // (logged), else enqueues the record under "t2med_error:<uuid>" and kicks
  // the worker. Returns whether it was queued. A record the store could not
  // write is logged and not remembered, so the next identical report is
  // queued rather than dropped as a duplicate.
  bool Queue(TerminalErrorReport report);

  // Keys in the duplicate table right now.
  std::size_t Remembered() const;

 private:
  void pruneLocked(Clock::time_point now);

  const Clock& clock_;
  store::Store* store_;
  std::function<void()> kick_;
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> lastQueued_;
};

// The queue of the process: system clock, default store and worker.
TerminalErrorQueue& DefaultTerminalErrorQueue();

// Queues one terminal error on the process's queue; returns nothing.
void QueueTerminalError(std::string_view source, std::optional<int> code,
                        std::string_view statusText, std::string_view operation,
                        std::string_view details);
void QueueTerminalError(const TerminalErrorReport& report);

// The outbox handler of "t2med_error": POSTs the record to the cloud and marks
// the item delivered in st when the reply is 2xx with "ok": true. Anything
// else is an error, so the worker retries by its schedule.
Result<> handleT2medErrorItem(const store::Item& item, store::Store& st);
// The same on the process's store.
Result<> handleT2medErrorItem(const store::Item& item);

// Registers the handler of "t2med_error" with a worker that works on st, or
// with the process's worker on the process's store.
void RegisterOutboxKinds(outbox::Worker& worker, store::Store& st);
void RegisterOutboxKinds();

// Sends what queued up while the terminal had no credential, at once: the
// pending reports that wait for a retry are made due again (a fresh copy with
// no attempts replaces each, since those attempts failed only for want of a
// credential), then one outbox pass runs on the calling thread. Defaults: the
// process's worker and store and the system clock.
void FlushTerminalErrors();
void FlushTerminalErrors(outbox::Worker& worker, store::Store& st, const Clock& clock);

// Audit texts of a failing APS business status.
TerminalErrorReport buildBusinessAuditFields(const T2medError& err);
// Audit texts of any other failure of the route operation routeOperation.
TerminalErrorReport buildTransportAuditFields(const Failure& err, std::string_view routeOperation);

// The patient-facing message for an operation name (compared lower-cased).
std::string_view patientMessage(std::string_view operation);

// The 422 reply to a business failure: error, source, t2medCode, userMessage, level.
json buildPatientPayload(const T2medError& err, std::string_view failureText);
// The 500 reply to any other failure: error, source, userMessage, level, operation.
json buildTransportPatientPayload(const Failure& err, std::string_view routeOperation);

// The text of "error" in a 500 reply: the generic text for an APS 401/403, an
// empty message and "Request failed with status code <n>", else the message.
std::string toClientErrorMessage(const Failure& err);

// Answers a failed /t2med/ route: queues the audit record (on queue, or the
// process's queue) and writes the JSON error reply, also for a duplicate.
void sendT2medError(http::ResponseWriter& w, const Failure& err, std::string_view failureText,
                    std::string_view routeOperation);
void sendT2medError(http::ResponseWriter& w, const Failure& err, std::string_view failureText,
                    std::string_view routeOperation, TerminalErrorQueue& queue);

}  // namespace orvo::t2med
