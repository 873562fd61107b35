/*
 * Keeps the station configuration on disk and derives from it what a request needs: base URL,
 * headers and the address in the form the pins use. Secrets are sealed on the way out by
 * protectConfig and opened on the way in by loadConfig, so callers work with plain values. Nothing
 * is cached: SetupExists and ConfiguredApsHostPort read the file again on each call. The save lock
 * covers writers only.
 */
#include "t2med/config.h"

#include <fmt/format.h>

#include <mutex>

#include "core/config.h"
#include "core/logx.h"
#include "core/settings.h"
#include "core/util.h"
#include "platform/files.h"
#include "platform/protect.h"
#include "t2med/detail.h"
#include "t2med/json_file.h"
#include "t2med/pin.h"

namespace orvo::t2med {

namespace fs = std::filesystem;

namespace {

// Saves in one process would share the writer's temporary file name, so they
// take turns; the last save still wins.
std::mutex g_saveMu;

}  // namespace

const logx::Logger& detail::logger() {
  static const logx::Logger kLog("t2med");
  return kLog;
}

std::optional<Config> loadConfig() {
  auto text = util::ReadFile(config::T2medConfigPath());
  if (!text) return std::nullopt;
  auto doc = parseJSONText(*text);
  // Turning a wrong type into an error lets it share the log and return below: a file holding
  // [1,2] is reported as "not a JSON object". Null passes and becomes an empty object.
  if (doc && !doc->is_null() && !doc->is_object()) doc = std::unexpected("not a JSON object");
  if (!doc) {
    detail::logger().Error("Invalid or unreadable T2med config file.", {{"error", doc.error()}});
    return std::nullopt;
  }
  Config cfg = doc->is_null() ? Config::object() : std::move(*doc);
  for (const char* key : kSensitiveKeys) {
    auto it = cfg.find(key);
    if (it == cfg.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    if (value.size() <= 5 || !platform::IsProtected(value)) continue;
    // A value that no longer opens (another account, damaged) stays sealed.
    if (auto plain = platform::Unprotect(value)) *it = std::move(*plain);
  }
  return cfg;
}

Result<Config> protectConfig(const Config& cfg) {
  Config out = cfg;
  for (const char* key : kSensitiveKeys) {
    auto it = out.find(key);
    if (it == out.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    // A value that loadConfig could not open comes back here still sealed. Passing it over keeps a
    // load and save from sealing it twice, after which a single Unprotect would no longer give the
    // plain text.
    if (value.empty() || platform::IsProtected(value)) continue;
    auto sealed = platform::Protect(value);
    if (!sealed)
      return Fail(ErrorCode::Internal,
                  fmt::format("cannot protect T2med {}: {}", key, sealed.error().message));
    *it = std::move(*sealed);
  }
  return out;
}

Result<> saveConfig(const Config& cfg) {
  if (!cfg.is_object()) return Fail(ErrorCode::InvalidArgument, "T2med config is not an object");
  auto sealed = protectConfig(cfg);
  if (!sealed) return Fail(sealed.error());
  fs::path path = config::T2medConfigPath();
  std::lock_guard lk(g_saveMu);
  auto written = util::AtomicWriteFile(path, DumpJSON(*sealed, 2),
                                       fs::perms::owner_read | fs::perms::owner_write);
  if (!written) return written;
  // The agent's account alone may read it (on Windows the account USERNAME names).
  platform::RestrictToOwner(path, settings::UserName());
  return {};
}

bool DeleteConfig() {
  // The pins go first and are reset even when there is no file or its removal fails, so a false
  // result does not mean that nothing changed.
  ResetApsPins();
  fs::path path = config::T2medConfigPath();
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and is removed.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    detail::logger().Info("No config file found to delete.");
    return false;
  }
  if (!fs::remove(path, ec) || ec) {
    detail::logger().Error("Failed to delete config file.",
                           {{"error", ec ? ec.message() : "file vanished"}});
    return false;
  }
  detail::logger().Info("Config file deleted.");
  return true;
}

bool SetupExists() {
  auto cfg = loadConfig();
  if (!cfg) return false;
  // These are other keys than the ones requireCheckinConfig tests, so true here does not promise
  // that a check-in will find its station, doctor role, treatment location and terminal.
  for (const char* key : {"host", "auth", "apiKey", "waitingRoomId"})
    if (!truthy(member(*cfg, key))) return false;
  return true;
}

std::string ConfiguredApsHostPort() {
  auto cfg = loadConfig();
  if (!cfg || !truthy(member(*cfg, "host"))) return {};
  // Lower case and the explicit port match the form dialAddress gives, so both name the same
  // server with the same text.
  return fmt::format("{}:{}", util::ToLower(asString(member(*cfg, "host"))), portOf(*cfg));
}

std::string baseURL(const Config& cfg) {
  return fmt::format("https://{}:{}/aps/rest", asString(member(cfg, "host")), portOf(cfg));
}

http::Headers apsHeaders(const Config& cfg) {
  http::Headers h;
  h.Set("Content-Type", "application/json");
  h.Set("Authorization", asString(member(cfg, "auth")));
  h.Set("X-API-Key", asString(member(cfg, "apiKey")));
  return h;
}

}  // namespace orvo::t2med
