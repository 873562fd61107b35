/*
 * Checks the certificate of each APS handshake against a pin file and records it on first contact.
 * verifyApsPin fingerprints the certificate, then reads the file, compares and, if needed, saves
 * under g_pinMu, and afterwards logs and reports the verdict without the lock. The file is read
 * afresh on each check, so no copy of the pins is kept in memory. ResetApsPins takes the same lock
 * to delete the file and raises the generation count.
 */
#include "t2med/pin.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <variant>

#include "core/config.h"
#include "core/json.h"
#include "core/logx.h"
#include "core/util.h"
#include "t2med/detail.h"
#include "t2med/json_file.h"

namespace orvo::t2med {

namespace fs = std::filesystem;

namespace {

// The pin lock and what it guards besides the file.
std::mutex g_pinMu;
// Atomic because apsPinGeneration reads it without taking g_pinMu.
std::atomic<uint64_t> g_pinGeneration{0};
std::map<std::string, std::string> g_reported;  // address -> fingerprint last reported

// The pin file as read: a state, or the reason it cannot be used.
std::variant<apsPinState, std::string> readPins() {
  auto text = util::ReadFile(apsPinPath());
  // A failed read counts as having no pins, so the next contact is treated as the first.
  if (!text) return apsPinState{};
  auto doc = parseJSONText(*text);
  if (!doc) return doc.error();
  apsPinState state;
  if (doc->is_null()) return state;
  if (!doc->is_object()) return std::string("pin file is not a JSON object");
  auto pins = doc->find("pins");
  if (pins == doc->end() || pins->is_null()) return state;
  if (!pins->is_object()) return std::string("\"pins\" is not an object");
  // One malformed entry makes the whole file unusable, which refuses the other addresses too.
  for (const auto& [addr, pin] : pins->items()) {
    if (!pin.is_object()) return "pin of " + addr + " is not an object";
    apsPin p;
    for (auto [key, field] : {std::pair{"sha256", &p.sha256}, std::pair{"pinnedAt", &p.pinnedAt}}) {
      auto it = pin.find(key);
      // A missing or null field stays empty. An empty sha256 never equals a real fingerprint, so
      // that address is refused as a mismatch rather than pinned anew.
      if (it == pin.end() || it->is_null()) continue;
      if (!it->is_string()) return fmt::format("\"{}\" of {} is not text", key, addr);
      *field = it->get<std::string>();
    }
    // Keys are taken as written, but verifyApsPin looks up lower-case addresses, so a key with
    // capitals is not found.
    state.Pins[addr] = std::move(p);
  }
  return state;
}

void logUnreadable(const std::string& error) {
  detail::logger().Error("Unreadable APS pin file; refusing APS connections.", {{"error", error}});
}

}  // namespace

fs::path apsPinPath() {
  return config::T2medConfigPath().parent_path() / "aps-pin.json";
}

std::optional<apsPinState> loadApsPins() {
  auto pins = readPins();
  if (auto* err = std::get_if<std::string>(&pins)) {
    logUnreadable(*err);
    return std::nullopt;
  }
  return std::get<apsPinState>(std::move(pins));
}

// Replaces the whole file, so state must hold every pin, not just the new one. verifyApsPin calls
// this while holding g_pinMu, which is not recursive; locking it here would deadlock.
Result<> saveApsPins(const apsPinState& state) {
  ordered_json pins = ordered_json::object();
  for (const auto& [addr, pin] : state.Pins)
    pins[addr] = ordered_json{{"sha256", pin.sha256}, {"pinnedAt", pin.pinnedAt}};
  return util::AtomicWriteFile(apsPinPath(), DumpJSON(ordered_json{{"pins", pins}}, 2),
                               fs::perms::owner_read | fs::perms::owner_write);
}

Result<std::string> certFingerprint(std::string_view leafDer) {
  if (leafDer.empty()) return Fail(ErrorCode::PermissionDenied, std::string(kApsNoCertificate));
  return util::Sha256Hex(leafDer);
}

Result<> verifyApsPin(std::string_view dialled, std::string_view leafDer) {
  auto seen = certFingerprint(leafDer);
  if (!seen) return Fail(seen.error());
  // "APS.local:443" and "aps.local:443" must share one pin.
  const std::string hostPort = util::ToLower(dialled);
  const std::string mismatch = fmt::format("{} ({})", kApsPinMismatch, hostPort);

  // The outcome is noted under the lock and acted on after it, so logging and reporting do not
  // hold up other handshakes.
  enum class Verdict { Accept, Unreadable, Mismatch, Pinned, SaveFailed };
  Verdict verdict;
  std::string detail;    // read or write failure
  std::string expected;  // pinned fingerprint on a mismatch
  bool reportedBefore = false;
  {
    // Covers reading, comparing and saving as one step; otherwise two simultaneous first contacts
    // could overwrite each other's pins.
    std::lock_guard lk(g_pinMu);
    auto pins = readPins();
    if (auto* err = std::get_if<std::string>(&pins)) {
      verdict = Verdict::Unreadable;
      detail = *err;
    } else {
      auto& state = std::get<apsPinState>(pins);
      auto it = state.Pins.find(hostPort);
      if (it != state.Pins.end() && it->second.sha256 == *seen) {
        verdict = Verdict::Accept;
      } else if (it != state.Pins.end()) {
        verdict = Verdict::Mismatch;
        expected = it->second.sha256;
        auto rep = g_reported.find(hostPort);
        // Remembers only the last fingerprint per address. Seeing B, B, C, B against a pinned A
        // reports the first B, then C, then B again.
        reportedBefore = rep != g_reported.end() && rep->second == *seen;
        g_reported[hostPort] = *seen;
      } else {
        state.Pins[hostPort] = apsPin{*seen, util::NowISO()};
        auto saved = saveApsPins(state);
        // The pin lives only in the file, so a failed save refuses the connection instead of
        // accepting a certificate that would not be remembered.
        verdict = saved ? Verdict::Pinned : Verdict::SaveFailed;
        if (!saved) detail = saved.error().message;
      }
    }
  }

  switch (verdict) {
    case Verdict::Accept:
      return {};
    case Verdict::Unreadable:
      logUnreadable(detail);
      return Fail(ErrorCode::PermissionDenied, mismatch + ": Pin-Datei unlesbar");
    case Verdict::Mismatch: {
      // The first 16 of 64 digits are enough to compare by eye; substr also copes with an empty
      // pinned value.
      std::string was = expected.substr(0, 16);
      std::string now = seen->substr(0, 16);
      detail::logger().Error("APS certificate mismatch; request not sent.",
                             {{"hostPort", hostPort}, {"expected", was}, {"seen", now}});
      // Each mismatch is logged and refused, but a repeat of the same certificate adds no further
      // terminal report.
      if (!reportedBefore) {
        ReportTerminalError(
            {.source = "t2med",
             .code = std::nullopt,
             .statusText = std::string(kApsPinMismatch),
             .operation = "aps_cert_pin",
             .details = fmt::format(
                 "APS {} zeigt ein anderes Zertifikat als gemerkt (gemerkt {}…, jetzt {}…). "
                 "Wurde T2med aktualisiert, die T2med-Einrichtung am Terminal erneut durchlaufen.",
                 hostPort, was, now)});
      }
      return Fail(ErrorCode::PermissionDenied, mismatch);
    }
    case Verdict::SaveFailed:
      return Fail(ErrorCode::Unavailable, "APS-Zertifikat konnte nicht gemerkt werden: " + detail);
    case Verdict::Pinned:
      detail::logger().Info("APS certificate pinned on first contact.",
                            {{"hostPort", hostPort}, {"sha256", seen->substr(0, 16)}});
      return {};
  }
  return {};
}

uint64_t apsPinGeneration() { return g_pinGeneration.load(); }

void ResetApsPins() {
  std::error_code ec;
  {
    std::lock_guard lk(g_pinMu);
    fs::remove(apsPinPath(), ec);
    // Removing a file that does not exist sets no error, so a reset without pins also succeeds. If
    // deletion fails, the reported mismatches are kept.
    if (!ec) g_reported.clear();
    // Raised even when deletion failed, so clients drop their kept connections in either case.
    ++g_pinGeneration;
  }
  if (ec)
    detail::logger().Error("Failed to delete APS pin file.", {{"error", ec.message()}});
  else
    detail::logger().Info("APS certificate pins reset.");
}

}  // namespace orvo::t2med
