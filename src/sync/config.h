#pragma once
// The sync configuration: which folders the GDT folder sync works on and which
// of its parts are on. Stored as config.json at config::SyncConfigPath().

#include <string>

#include "core/error.h"
#include "core/json.h"

namespace orvo::sync {

struct Config {
  bool Enabled = true;
  bool SetupCompleted = false;
  std::string GdtFolder = "./gdt";
  std::string WatchFolder = "./watch";
  std::string ProcessedFolder = "./processed";
  std::string OutboundFolder;
  std::string OutboundProcessedFolder;
  std::string AbrechnungFolder;
  bool UploadEnabled = true;
  bool T2medSyncEnabled = false;

  bool operator==(const Config&) const = default;
};

// Reads the file afresh. Never fails: a missing or malformed file, or a value
// of the wrong JSON type, gives the default of that field. A file without
// "enabled" takes it from "upload_enabled".
Config LoadConfig();

// Overlays setup_completed and the six folder keys of obj onto cfg, each only
// when its value has the field's JSON type.
void applySetupKeys(const json& obj, Config& cfg);

// Writes the whole file atomically (0644), keys in their fixed order.
Result<> SaveConfig(const Config& cfg);

// The ten keys with their values, in the file's order.
ordered_json ConfigObject(const Config& cfg);

}  // namespace orvo::sync
