#pragma once
// The file-server share behind the sync folders: connecting it with the
// practice's account, proving that the agent can write there, keeping the
// settings in smb.json (password protected), re-connecting it at every start
// and removing it when the terminal's identity is purged.
//
// Windows connects with cmdkey (stored credentials) and net use (a persistent
// connection). Linux mounts the share with mount.cifs below a mount root
// (ORVO_SMB_MOUNT_ROOT, default "shares" in the program data folder); the
// credentials reach mount.cifs in a 0600 file that exists only while the mount
// runs, and UNC paths of configured folders are opened below that root.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/process.h"
#include "sync/config.h"

namespace orvo::sync {

inline constexpr platform::TimeLimit kSmbToolLimit{60'000};

struct SmbConfig {
  std::string Unc;       // trimmed
  std::string User;      // trimmed, as entered
  std::string Password;  // plain; empty when it could not be unprotected
  bool Configured = false;
};

std::optional<SmbConfig> LoadSmbConfig();
// Protects the password first; nothing is written when that fails.
Result<> SaveSmbConfig(std::string_view unc, std::string_view user, std::string_view password);
void ClearSmbConfig();
// configured, unc, user (null when empty); never the password.
json PublicSmbStatus();

// \\server\share form: "/" as "\", exactly two leading backslashes, no
// trailing ones.
std::string normalizeUnc(std::string_view path);
// The server name of the path.
std::string uncHost(std::string_view path);
// A bare user name becomes server\user; names with "\" or "@" stay as they are.
std::string qualifySmbUser(std::string_view unc, std::string_view user);
// The server name, or the normalized path when it has none.
std::string cmdkeyTarget(std::string_view unc);
// One text for a failed tool run.
std::string netUseError(const platform::RunResult& r);

// Connects the share; gives the normalized UNC path.
Result<std::string> ApplySmbGlobalMapping(std::string_view unc, std::string_view user,
                                          std::string_view password);
// Connects, then writes and removes a probe file below probePath (or the
// share when probePath is empty).
Result<std::string> ValidateSmbAccess(std::string_view unc, std::string_view user,
                                      std::string_view password, std::string_view probePath);

struct BootMapping {
  bool applied = false;
  std::optional<Error> error;
};
BootMapping EnsureSmbMappingOnBoot();
// Drops the connection and its credentials (results ignored) and deletes
// smb.json.
void ClearSmbMapping();

// Where a configured folder is opened: on Linux a UNC path maps below the
// mount root (server and share in lower case, never above the root); every
// other path, and every path on Windows, is returned unchanged.
std::string LocalFolderPath(std::string_view path);

// The configuration with each folder as LocalFolderPath gives it.
Config LocalFolders(Config cfg);

// The way back: a path below the mount root as its UNC path; every other
// path unchanged.
std::string UncFromLocalPath(std::string_view path);

// The tools that connect a share on this platform; tests run either set.
enum class ShareTools { Windows, Cifs };
// Tests replace the program runner (and pick the tool set); an empty runner
// restores the platform's.
using ToolRunner = std::function<platform::RunResult(
    platform::TimeLimit, std::string_view program, const std::vector<std::string>& args)>;
void SetToolRunnerForTesting(ToolRunner runner, ShareTools tools);

}  // namespace orvo::sync
