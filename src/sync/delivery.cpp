// The three outbox kinds of the folder watcher: payloads, keys and handlers.

#include "sync/delivery.h"
#include "sync/snapshot.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <system_error>

#include "core/logx.h"
#include "outbox/outbox.h"
#include "sync/abrechnung.h"
#include "sync/ruecksatz.h"

namespace orvo::sync {

namespace fs = std::filesystem;

namespace {

const logx::Logger kLog("orvo-sync");

const outbox::KindDeclaration kPatientCallKind(kKindPatientCall);
const outbox::KindDeclaration kDocumentUploadKind(kKindDocumentUpload);
const outbox::KindDeclaration kOutboundOrderKind(kKindOutboundOrder);

// The payload as the request body: the object without the local keys.
ordered_json bodyWithout(const ordered_json& payload, std::initializer_list<const char*> keys) {
  // The copy leaves the stored payload whole, because the handlers still read the local path from
  // it. A payload that is no object becomes an empty one, since erasing by key would throw on any
  // other JSON type.
  ordered_json body = payload.is_object() ? payload : ordered_json::object();
  for (const char* k : keys) body.erase(k);
  return body;
}

// Gives JSON null for an empty path, so the log entry shows a missing file as null and not as an
// empty name.
json baseNameOrNull(const std::string& path) {
  if (path.empty()) return nullptr;
  return fs::path(path).filename().string();
}

// Moves a delivered file into folder under a free name; a failure leaves it.
void moveInto(const std::string& path, const std::string& folder, const std::string& name) {
  // The error_code overloads do not throw, so a failed move cannot leave a handler before it has
  // marked the item delivered. By then the cloud has accepted the file.
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::rename(path, GetUniqueTargetPath(folder, name), ec);
}

// Splits final answers from temporary ones: a 4xx such as 422 ends the item, while 503 or an
// unexpected 302 falls through to the handler's last line and is retried.
bool isRefusal(int status) {
  return status >= 400 && status <= 499;
}

}  // namespace

// Resolved on each call, so a default-constructed target needs no store of its own and a test or
// caller can pass another one by pointer.
store::Store& OutboxTarget::Store() const {
  return store ? *store : store::Default();
}

void OutboxTarget::Kick() const {
  if (kick) {
    kick();
  } else {
    outbox::Kick();
  }
}

Result<> OutboxTarget::Enqueue(std::string_view kind, std::string_view idempotencyKey,
                               const ordered_json& payload) const {
  // The item must be in the store before the kick, or a woken worker could look too early and find
  // nothing. On a store error the kick is skipped.
  auto id = Store().Enqueue(kind, idempotencyKey, payload);
  if (!id) return Fail(id.error());
  Kick();
  return {};
}

// Handlers read payloads through this, so a payload of another shape yields an empty text instead
// of an exception. Each caller must then decide what empty means.
std::string payloadText(const ordered_json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An error while looking counts as absent. False therefore does not prove that the file was
// deleted, which is why the handlers also ask folderAway before they draw that conclusion.
bool isFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// An empty path is not "away": there is no folder that could come back, so a caller does not wait
// for one.
bool folderAway(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return !fs::is_directory(fs::path(path).parent_path(), ec);
}

namespace {
// Guards leftovers, which lives only in this process's memory and is lost at a restart. Being a
// set, it holds a path once however often it is remembered.
std::mutex leftoversMu;
std::set<std::string> leftovers;
}  // namespace

void RememberDeliveredLeftover(const std::string& path) {
  std::lock_guard lk(leftoversMu);
  leftovers.insert(path);
}

// Test and removal happen under one lock, so of two concurrent callers only one gets true for the
// same path.
bool TakeDeliveredLeftover(const std::string& path) {
  std::lock_guard lk(leftoversMu);
  return leftovers.erase(path) > 0;
}

Result<> EnqueuePatientCall(std::string_view firstName, std::string_view lastName,
                            std::string_view birthDate, std::string_view room,
                            std::string_view filePath, const OutboxTarget& target) {
  ordered_json payload = {{"firstName", firstName}, {"lastName", lastName},
                          {"birthDate", birthDate}, {"room", room},
                          {"shadowCall", true},     {"filePath", filePath}};
  // The key covers the four call texts but not filePath: the same patient called to the same room
  // from a second file gets the same key. A different room gives a new one.
  std::string key = contentHashKey(kKindPatientCall, {firstName, lastName, birthDate, room});
  return target.Enqueue(kKindPatientCall, key, payload);
}

Result<> EnqueueDocumentUpload(std::string_view filePath, std::string_view processedFolder,
                               const OutboxTarget& target) {
  // A failed read does not stop the enqueue. The hash part of the key is then empty, so the key
  // depends on the path alone until the file can be read.
  auto hash = hashFileContent(fs::path(filePath));
  ordered_json payload = {{"filePath", filePath},
                          {"filename", fs::path(filePath).filename().string()},
                          {"processedFolder", processedFolder}};
  // Path and content both count: a file rewritten under the same name gets a new key, and so does
  // the same content under another path.
  std::string key = contentHashKey(kKindDocumentUpload, {filePath, hash ? *hash : std::string()});
  return target.Enqueue(kKindDocumentUpload, key, payload);
}

Result<> EnqueueOutboundOrder(std::string_view filePath, std::string_view processedFolder,
                              const gdt::OutboundInfo& info, const OutboxTarget& target) {
  ordered_json payload = {{"firstName", info.FirstName},
                          {"lastName", info.LastName},
                          {"birthDate", info.BirthDate},
                          {"email", info.Email},
                          {"address", info.Address},
                          {"city", info.City},
                          {"gender", info.Gender},
                          {"patientRef", info.PatientRef},
                          {"gdtEmpfaenger", info.GdtEmpfaenger},
                          {"gdtSender", info.GdtSender},
                          {"filePath", filePath},
                          {"processedFolder", processedFolder}};
  // Only these five texts identify an order. Address, city, gender and the GDT fields travel in
  // the payload, but a change in them alone leaves the key as it is.
  std::string key = contentHashKey(
      kKindOutboundOrder, {info.FirstName, info.LastName, info.BirthDate, info.Email, filePath});
  return target.Enqueue(kKindOutboundOrder, key, payload);
}

// A transport error is passed on for a retry, any 2xx settles the item as delivered, a 4xx
// abandons it, and every other status becomes an error again.
Result<> handlePatientCall(const store::Item& item, store::Store& st) {
  std::string path = payloadText(item.payload, "filePath");
  auto status = proxyPostJSON("/patient/call", bodyWithout(item.payload, {"filePath"}),
                              item.idempotencyKey);
  if (!status) return std::unexpected(status.error());
  std::string text = fmt::format("patient/call HTTP {}", *status);
  if (*status >= 200 && *status <= 299) {
    std::error_code ec;
    // A file already gone from a reachable folder needs nothing more. If the folder is away, the
    // path is remembered, so that the watcher does not offer the call again when the file
    // reappears.
    if (isFile(path)) fs::remove(path, ec);
    else if (folderAway(path)) RememberDeliveredLeftover(path);
    st.MarkDelivered(item.id, item.idempotencyKey, kKindPatientCall);
    kLog.Info("Outbox patient_call delivered", {{"file", baseNameOrNull(path)}});
    return {};
  }
  if (isRefusal(*status)) {
    st.Abandon(item.id, text);
    // The refused file leaves the watched folder, with the status text as the reason.
    if (!path.empty()) MoveToErrorFolder(path, text);
    return {};
  }
  return Fail(ErrorCode::Unavailable, text);
}

// Unlike the other two handlers here, this one needs the file itself, so it checks for it before
// sending. An empty path counts as removed and settles the item without an upload.
Result<> handleDocumentUpload(const store::Item& item, store::Store& st) {
  std::string path = payloadText(item.payload, "filePath");
  std::string name = payloadText(item.payload, "filename");
  std::string processed = payloadText(item.payload, "processedFolder");
  if (!isFile(path)) {
    // Gone from a folder that is there: removed by hand, nothing to send.
    // Missing from a folder that is away: it may come back with it.
    if (folderAway(path)) return Fail(ErrorCode::Unavailable, "document_upload: folder unreachable");
    st.MarkDelivered(item.id, item.idempotencyKey, kKindDocumentUpload);
    return {};
  }
  if (name.empty()) name = fs::path(path).filename().string();
  auto status = proxyUpload(path, name, "/document/classify", item.idempotencyKey);
  if (!status) return std::unexpected(status.error());
  // Only 200 and 201 count as success. Another 2xx, such as 202, reaches the last line and is
  // retried, and the file stays where it is.
  if (*status == 200 || *status == 201) {
    if (!processed.empty()) moveInto(path, processed, name);
    st.MarkDelivered(item.id, item.idempotencyKey, kKindDocumentUpload);
    kLog.Info("Outbox document_upload delivered", {{"file", baseNameOrNull(path)}});
    return {};
  }
  // A refused document stays in its folder; only the item is closed.
  if (isRefusal(*status)) {
    st.Abandon(item.id, fmt::format("classify HTTP {}", *status));
    return {};
  }
  return Fail(ErrorCode::Unavailable, fmt::format("document_upload HTTP {}", *status));
}

// The order data is all in the payload, so the order is sent even when the file has disappeared.
// The file matters only for the move afterwards.
Result<> handleOutboundOrder(const store::Item& item, store::Store& st) {
  std::string path = payloadText(item.payload, "filePath");
  std::string processed = payloadText(item.payload, "processedFolder");
  auto status = proxyPostJSON("/patient/outbound",
                              bodyWithout(item.payload, {"filePath", "processedFolder"}),
                              item.idempotencyKey);
  if (!status) return std::unexpected(status.error());
  std::string text = fmt::format("patient/outbound HTTP {}", *status);
  if (*status == 200 || *status == 201 || *status == 204) {
    // Without a processed folder, or with the file gone, there is nothing to move and the order
    // still counts as delivered.
    if (isFile(path) && !processed.empty()) {
      moveInto(path, processed, fs::path(path).filename().string());
    }
    st.MarkDelivered(item.id, item.idempotencyKey, kKindOutboundOrder);
    kLog.Info("Outbound-Auftrag angelegt", {{"file", baseNameOrNull(path)}});
    return {};
  }
  if (isRefusal(*status)) {
    st.Abandon(item.id, text);
    std::string file = path.empty() ? "<nil>" : fs::path(path).filename().string();
    // The item is abandoned and will not be retried, so this report carries the file name and
    // status onward. The file itself is not moved.
    ReportTerminalError({.source = "outbound",
                         .code = std::nullopt,
                         .statusText = text,
                         .operation = "outbound_order",
                         .details = fmt::format("file={} status={}", file, *status)});
    return {};
  }
  return Fail(ErrorCode::Unavailable, text);
}

// Each lambda asks for store::Default() when an item is delivered, not at registration. The
// handlers take the store as a parameter, so they can also run against another one.
void RegisterOutboxKinds() {
  outbox::Register(std::string(kKindPatientCall), [](const store::Item& item) {
    return handlePatientCall(item, store::Default());
  });
  outbox::Register(std::string(kKindDocumentUpload), [](const store::Item& item) {
    return handleDocumentUpload(item, store::Default());
  });
  outbox::Register(std::string(kKindOutboundOrder), [](const store::Item& item) {
    return handleOutboundOrder(item, store::Default());
  });
  outbox::Register(std::string(kKindAbrechnungUpload), [](const store::Item& item) {
    return handleAbrechnungUpload(item, store::Default());
  });
  outbox::Register(std::string(kKindRuecksatz), [](const store::Item& item) {
    return handleRuecksatz(item, store::Default());
  });
  // Of the kinds registered here, only this one also gets a hold function.
  outbox::SetHold(std::string(kKindRuecksatz), holdRuecksaetze);
  outbox::Register(std::string(kKindSetupSnapshot), [](const store::Item& item) {
    return handleSetupSnapshotItem(item, store::Default());
  });
}

}  // namespace orvo::sync
