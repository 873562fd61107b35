// The FHIR sessions: what an intake learnt (endpoint, token, context id), in
// memory for at most an hour, for the sends that follow it.

#include <atomic>
#include <map>
#include <mutex>

#include "core/util.h"
#include "fhir/detail.h"

namespace orvo::fhir {

namespace {

// Keeps sessions in a map under g_sessionMu, keyed by generated ids. No timer runs: createSession
// sweeps out everything expired, and getSession drops an expired entry when it is asked for.
std::mutex g_sessionMu;
std::map<std::string, session> g_sessions;
// Null selects the system clock. The pointer is not owned, so a clock set here must outlive its
// use.
std::atomic<const Clock*> g_clock{nullptr};

const Clock& clock() {
  const Clock* c = g_clock.load();
  return c ? *c : SystemClock();
}

// An age of exactly kSessionLifetime is still valid.
bool expired(const session& s, Clock::time_point now) { return now - s.createdAt > kSessionLifetime; }

// The caller must hold g_sessionMu.
void sweepSessions(Clock::time_point now) {
  std::erase_if(g_sessions, [&](const auto& kv) { return expired(kv.second, now); });
}

}  // namespace

void SetSessionClockForTesting(const Clock* c) { g_clock.store(c); }

void ClearSessionsForTesting() {
  std::lock_guard lk(g_sessionMu);
  g_sessions.clear();
}

std::string createSession(const std::string& kontextID, const std::string& base, const std::string& token,
                          const Patient& p) {
  auto now = clock().Now();
  std::string id = util::NewUUID();
  std::lock_guard lk(g_sessionMu);
  sweepSessions(now);
  g_sessions[id] = session{kontextID, base, token, p, now};
  return id;
}

std::optional<session> getSession(const std::string& id) {
  if (id.empty()) return std::nullopt;
  auto now = clock().Now();
  std::lock_guard lk(g_sessionMu);
  auto it = g_sessions.find(id);
  if (it == g_sessions.end()) return std::nullopt;
  if (expired(it->second, now)) {
    g_sessions.erase(it);
    return std::nullopt;
  }
  // Returns a copy, which stays usable after the lock is released and the entry deleted.
  return it->second;
}

void deleteSession(const std::string& id) {
  std::lock_guard lk(g_sessionMu);
  g_sessions.erase(id);
}

}  // namespace orvo::fhir
