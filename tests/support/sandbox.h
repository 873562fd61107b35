#pragma once
// A terminal's folders below one temp folder, so a test neither reads nor
// writes the machine's own:
//   home/         the install root (ORVO_HOME): logs, version, credential
//   local/        the per-user vendor folder (LOCALAPPDATA): outbox store,
//                 sync and proxy configuration
//   programdata/  the machine-wide vendor folder (PROGRAMDATA)
//   xdg/          where the data-protection key lives
//   settings/     the administrator's settings folder (ORVO_CONFIG_DIR), so
//                 that the machine's own is never read
// Paths, secrets and profiles the caller's environment may carry are cleared,
// and the NFC time clock is off unless a test turns it on.

#include <filesystem>
#include <map>
#include <string>

#include "env_guard.h"
#include "temp_dir.h"

namespace orvo::testing {

class Sandbox {
 public:
  // The variables of the sandbox; an empty value clears the variable (the
  // agent reads an empty variable as unset).
  std::map<std::string, std::string> Vars() const {
    std::map<std::string, std::string> vars = {
        {"ORVO_HOME", Home().string()},
        {"LOCALAPPDATA", (dir / "local").string()},
        {"PROGRAMDATA", (dir / "programdata").string()},
        {"XDG_CONFIG_HOME", (dir / "xdg").string()},
        {"ORVO_CONFIG_DIR", (dir / "settings").string()},
    };
    for (const char* cleared :
         {"CERTIFICATE_TOKEN_PATH", "ORVO_SYNC_CONFIG_PATH", "T2MED_CONFIG_PATH",
          "FHIR_CONFIG_PATH", "ORVO_CONFIG_PROFILE", "PROXY_SHARED_SECRET", "ORVO_PROXY_URL",
          "ORVO_UI_DIR", "ORVO_SMB_MOUNT_ROOT", "ORVO_STATE_DIR", "ORVO_UPDATE_PUBLIC_KEY"})
      vars[cleared] = "";
    // The machine's smart-card readers are not the test's either.
    vars["NFC_ENABLED"] = "false";
    return vars;
  }

  std::filesystem::path Home() const { return dir / "home"; }
  std::filesystem::path SyncConfigFile() const {
    return dir / "local/TarnwickSystems/Orvo-Sync/config.json";
  }
  std::filesystem::path StoreFile() const {
    return dir / "local/TarnwickSystems/Orvo-Local/orvo-local-store.json";
  }
  std::filesystem::path ProxyConfigDir() const { return dir / "local/TarnwickSystems/Orvo-Proxy"; }
  // Every log record written so far, all days; only the files of one logger
  // scope ("nfc" for nfc.log) when scope is given.
  std::string Logs(const std::string& scope = "") const {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(Home() / "logs", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && (scope.empty() || it->path().filename() == scope + ".log"))
        all += Slurp(it->path());
    }
    return all;
  }
  void WriteSyncConfig(const std::string& json) const {
    dir.Write(SyncConfigFile().lexically_relative(dir.path()), json);
  }

  TempDir dir;
};

// A sandbox applied to this process's environment while it lives.
class SandboxEnv : public Sandbox {
 public:
  SandboxEnv() {
    for (const auto& [name, value] : Vars()) {
      if (value.empty())
        env.Unset(name);
      else
        env.Set(name, value);
    }
  }

  EnvGuard env;
};

}  // namespace orvo::testing
