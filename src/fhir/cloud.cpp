// The bridge's cloud calls (doAuthed), the key sync that keeps the FHIR
// endpoint's API key in step with the cloud, and the two background tasks.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <thread>

#include "cloud/backend.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/util.h"
#include "fhir/detail.h"
#include "fhir/fhir.h"

namespace orvo::fhir {

// Built on the first call, so it can be used whatever the order in which files are initialised.
const logx::Logger& detail::logger() {
  static const logx::Logger kLog("fhir");
  return kLog;
}

// Every HTTP status comes back as a CloudReply, 404 or 500 included, so callers check the status
// themselves. An error means that the request could not be built or that Do failed.
Result<CloudReply> doAuthed(std::string_view method, std::string_view path, const std::optional<json>& body) {
  auto req = backend::NewAuthedRequest(method, path, body ? DumpJSON(*body) : std::string());
  if (!req) return Fail(ErrorCode::Unavailable, "Kein Certificate-Token oder BACKEND_HOST nicht gesetzt");
  if (body) req->headers.Set("Content-Type", "application/json");
  auto res = backend::Client().Do(*req);
  if (!res) return Fail(res.error());
  return CloudReply{res->status, std::move(res->body)};
}

Result<> syncAPIKey() {
  auto reply = doAuthed("GET", "/api/v1/fhir/terminal-config", std::nullopt);
  if (!reply) return Fail(reply.error());
  if (reply->status == 204) return {};
  if (reply->status < 200 || reply->status > 299)
    return Fail(ErrorCode::Unavailable, fmt::format("terminal-config Abruf fehlgeschlagen (HTTP {})", reply->status));
  json doc = json::parse(reply->body, nullptr, false);
  // Parsing runs without exceptions; broken JSON yields a value that is not an object and fails
  // here. A missing or null apiKey passes and becomes the empty key below, while a number is
  // refused.
  if (!doc.is_object() || (doc.contains("apiKey") && !doc["apiKey"].is_string() && !doc["apiKey"].is_null()))
    return Fail(ErrorCode::InvalidArgument, "terminal-config Antwort unlesbar");
  std::string key = doc.contains("apiKey") && doc["apiKey"].is_string()
                        ? std::string(util::Trim(doc["apiKey"].get<std::string>()))
                        : std::string();
  // An empty key never replaces the stored one. LoadConfig returns its key open and trimmed like
  // this one, so an unchanged key causes no write. It has also released the config mutex by the
  // time saveAPIKey takes it.
  if (key.empty() || key == LoadConfig().APIKey) return {};
  if (auto saved = saveAPIKey(key); !saved) return saved;
  detail::logger().Info("FHIR-Key aus der Cloud uebernommen.");
  return {};
}

void runKeySync() {
  if (auto r = syncAPIKey(); !r) detail::logger().Info("FHIR-Key-Abruf uebersprungen", {{"error", r.error().message}});
}

std::chrono::minutes keySyncInterval() {
  return std::chrono::minutes(settings::FhirKeySyncIntervalMin());
}

std::chrono::milliseconds pollInterval() {
  return std::chrono::milliseconds(settings::FhirPollIntervalMs());
}

namespace {

// A background task that ends with the server's stop signal or StopBackground.
struct Task {
  std::jthread thread;
  std::optional<std::stop_callback<std::function<void()>>> link;

  void start(std::stop_token shutdown, std::function<void(std::stop_token)> body) {
    // Destroying the old callback waits for a run on another thread to finish, so it cannot touch
    // thread while that is being replaced.
    link.reset();
    thread = std::jthread([body = std::move(body)](std::stop_token st) {
      // An exception leaving the thread function would end the whole process; here it is logged
      // and only this task ends.
      try {
        body(st);
      } catch (const std::exception& e) {
        detail::logger().Error("FHIR background task failed", {{"error", e.what()}});
      }
    });
    // Linked last, since a token already stopped runs the callback inside emplace and must find
    // the new thread. The callback holds this, so a Task must stay at its address.
    link.emplace(std::move(shutdown), std::function<void()>([this] { thread.request_stop(); }));
  }
  void stop() {
    link.reset();
    thread = std::jthread();  // requests stop and joins
  }
};

std::mutex g_tasksMu;
Task g_poller;
Task g_keySync;

}  // namespace

void StartKeySync(std::stop_token stop) {
  // Read once per start; a changed setting counts from the next start.
  auto interval = keySyncInterval();
  std::lock_guard lk(g_tasksMu);
  g_keySync.start(std::move(stop), [interval](std::stop_token st) {
    do {
      runKeySync();
    } while (SystemClock().SleepFor(interval, st));
  });
}

void StartPoller(std::stop_token stop) {
  auto interval = pollInterval();
  detail::logger().Info("FHIR-Send-Poller gestartet", {{"intervalMs", interval.count()}});
  std::lock_guard lk(g_tasksMu);
  g_poller.start(std::move(stop), [interval](std::stop_token st) {
    while (SystemClock().SleepFor(interval, st)) (void)tick();
  });
}

void StopBackground() {
  std::lock_guard lk(g_tasksMu);
  g_poller.stop();
  g_keySync.stop();
}

}  // namespace orvo::fhir
