/*
 * Translates between the sync settings file and the Config struct. Loading starts from the
 * struct's defaults and overlays each key that has the expected type, so a missing or damaged file
 * still gives a usable configuration. Saving writes the full set of keys in a fixed order and
 * replaces the whole file.
 */
#include "sync/config.h"

#include <filesystem>

#include "core/config.h"
#include "core/util.h"

namespace orvo::sync {
namespace {

// A missing key or a value of another type leaves the field as it was.
void takeString(const json& obj, const char* key, std::string& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) field = it->get<std::string>();
}

// The result tells whether the key supplied a value, which LoadConfig needs to tell an absent
// switch from one set to false.
bool takeBool(const json& obj, const char* key, bool& field) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return false;
  field = it->get<bool>();
  return true;
}

}  // namespace

// Keys absent from obj keep their values in cfg, so a partial object changes only what it names.
void applySetupKeys(const json& obj, Config& cfg) {
  takeBool(obj, "setup_completed", cfg.SetupCompleted);
  takeString(obj, "gdt_folder", cfg.GdtFolder);
  takeString(obj, "watch_folder", cfg.WatchFolder);
  takeString(obj, "processed_folder", cfg.ProcessedFolder);
  takeString(obj, "outbound_folder", cfg.OutboundFolder);
  takeString(obj, "outbound_processed_folder", cfg.OutboundProcessedFolder);
  takeString(obj, "abrechnung_folder", cfg.AbrechnungFolder);
}

Config LoadConfig() {
  json obj = json::object();
  if (auto text = util::ReadFile(config::SyncConfigPath())) {
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_object()) obj = std::move(parsed);
  }
  Config cfg;
  applySetupKeys(obj, cfg);
  // Must be read before the "enabled" fallback below, which copies this value.
  takeBool(obj, "upload_enabled", cfg.UploadEnabled);
  takeBool(obj, "t2med_sync_enabled", cfg.T2medSyncEnabled);
  // Files from before "enabled" existed: the upload switch was the sync switch.
  if (!takeBool(obj, "enabled", cfg.Enabled)) cfg.Enabled = cfg.UploadEnabled;
  return cfg;
}

// The key names must match those read by LoadConfig and applySetupKeys, or a saved setting would
// be lost on the next load.
ordered_json ConfigObject(const Config& cfg) {
  ordered_json obj = ordered_json::object();
  obj["enabled"] = cfg.Enabled;
  obj["setup_completed"] = cfg.SetupCompleted;
  obj["gdt_folder"] = cfg.GdtFolder;
  obj["watch_folder"] = cfg.WatchFolder;
  obj["processed_folder"] = cfg.ProcessedFolder;
  obj["outbound_folder"] = cfg.OutboundFolder;
  obj["outbound_processed_folder"] = cfg.OutboundProcessedFolder;
  obj["abrechnung_folder"] = cfg.AbrechnungFolder;
  obj["upload_enabled"] = cfg.UploadEnabled;
  obj["t2med_sync_enabled"] = cfg.T2medSyncEnabled;
  return obj;
}

Result<> SaveConfig(const Config& cfg) {
  using std::filesystem::perms;
  perms mode = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  return util::AtomicWriteFile(config::SyncConfigPath(), DumpJSON(ConfigObject(cfg), 2), mode);
}

}  // namespace orvo::sync
