#pragma once
// Delivery of the events the folder watcher finds: the outbox kinds
// "patient_call", "document_upload" and "outbound_order" with their
// idempotency keys and handlers, the transport of every sync call to the
// cloud (through the agent's own proxy route), and the file helpers for the
// error folder and collision-free target names.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/terminal_error_report.h"
#include "gdt/gdt.h"
#include "store/store.h"

namespace orvo::sync {

inline constexpr std::string_view kKindPatientCall = "patient_call";
inline constexpr std::string_view kKindDocumentUpload = "document_upload";
inline constexpr std::string_view kKindOutboundOrder = "outbound_order";

// kind + ":" + lower-case hex SHA-256 of the kind followed, per text, by one
// zero byte and the text.
std::string contentHashKey(std::string_view kind, std::initializer_list<std::string_view> parts);

// Lower-case hex SHA-256 of the whole file, or the read error.
Result<std::string> hashFileContent(const std::filesystem::path& path);

// ORVO_PROXY_URL (default http://127.0.0.1:<port>/proxy) without trailing
// "/", plus "/api/v1".
std::string proxyBaseURL();

// POSTs value as JSON to proxyBaseURL() + path; gives the HTTP status. An
// outbox delivery passes its item's idempotency key, sent as the header
// http::kIdempotencyKeyHeader.
Result<int> proxyPostJSON(std::string_view path, const ordered_json& value,
                          std::string_view idempotencyKey = {});
// GETs proxyBaseURL() + path; the status and the whole body.
struct ProxyReply {
  int status = 0;
  std::string body;
};
Result<ProxyReply> proxyGet(std::string_view path);
// POSTs the file as the multipart field "file" to proxyBaseURL() + path,
// with the idempotency key like proxyPostJSON.
Result<int> proxyUpload(const std::filesystem::path& file, std::string_view fileName,
                        std::string_view path, std::string_view idempotencyKey = {});

// Where the producers put their items: a store and the kick that wakes its
// worker. The defaults are the process's store and worker.
struct OutboxTarget {
  store::Store* store = nullptr;
  std::function<void()> kick;

  store::Store& Store() const;
  void Kick() const;
  // Enqueues into Store() and kicks on success; the store's error otherwise.
  Result<> Enqueue(std::string_view kind, std::string_view idempotencyKey,
                   const ordered_json& payload) const;
};

// The producers: each builds its payload and key, enqueues the item and kicks
// the worker. An error means the item is not in the outbox (nothing is
// kicked): the caller keeps the file and offers it again later.
Result<> EnqueuePatientCall(std::string_view firstName, std::string_view lastName,
                            std::string_view birthDate, std::string_view room,
                            std::string_view filePath, const OutboxTarget& target = {});
Result<> EnqueueDocumentUpload(std::string_view filePath, std::string_view processedFolder,
                               const OutboxTarget& target = {});
Result<> EnqueueOutboundOrder(std::string_view filePath, std::string_view processedFolder,
                              const gdt::OutboundInfo& info, const OutboxTarget& target = {});

// The handlers settle the item in st (MarkDelivered or Abandon) and give no
// error, or give an error that asks the worker for a retry.
Result<> handlePatientCall(const store::Item& item, store::Store& st);
Result<> handleDocumentUpload(const store::Item& item, store::Store& st);
Result<> handleOutboundOrder(const store::Item& item, store::Store& st);

// The text member key of an item's payload; empty when missing or not a text.
std::string payloadText(const ordered_json& payload, const char* key);
// Whether path is not empty and names an existing file.
bool isFile(const std::string& path);
// Whether the folder of path cannot be seen (a file server away): a file
// missing there may still exist.
bool folderAway(const std::string& path);

// Files whose event was delivered while their folder was away, so they could
// not be removed. The watcher removes such a file when its folder is back and
// the file is the one it handed over, instead of offering it again.
void RememberDeliveredLeftover(const std::string& path);
// Whether path was remembered; forgets it.
bool TakeDeliveredLeftover(const std::string& path);

// Moves the file into the folder "fehler" next to it, under a free name.
void MoveToErrorFolder(const std::filesystem::path& path, std::string_view reason);

// folder/name, or folder/stem_N.ext with the first free N from 1 on.
std::filesystem::path GetUniqueTargetPath(const std::filesystem::path& folder,
                                          std::string_view name);

// Registers the sync kinds with the process's outbox worker. Called once at
// program start, before any command runs.
void RegisterOutboxKinds();

}  // namespace orvo::sync
