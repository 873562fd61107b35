#pragma once
// Runtime configuration: the agent config file and .env applied to the
// settings (core/settings.h) at start, and every path of the agent. Paths are recomputed on each
// call, so files that appear later are found without a restart.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvo::config {

namespace fs = std::filesystem;

// Applies the agent config file, then the first .env file. A file that
// cannot be read or parsed is passed over silently; a file refused by
// checkSettingsFile and a .env line naming a variable that is not one of the
// agent's own are reported on stderr and not applied.
void LoadRuntimeConfig();
void LoadDotEnv();

// The folder of the administrator's settings, searched before every other:
// the trimmed ORVO_CONFIG_DIR of the process environment, else
// platform::DefaultSettingsDir() (none on Windows).
fs::path SettingsDir();

// Whether this process may take settings from path. A root process reads
// only a regular file that root owns and neither group nor others may
// write, in a folder that is likewise root's alone: anything else could be
// changed by the unprivileged agent. Other processes read any file.
Result<> checkSettingsFile(const fs::path& path);

// Whether a settings file may set the variable: the agent's own keys
// (ORVO_*, BACKEND_*, FHIR_*, T2MED_*, NFC_*, PORT, ...), never loader,
// search-path or system folder variables (LD_*, PATH, HOME, LOCALAPPDATA,
// ...), nor ORVO_CONFIG_DIR and ORVO_UPDATE_PUBLIC_KEY, which must come from
// the process environment.
bool isAgentSetting(std::string_view name);

// Sets name to the trimmed value when the value is non-blank and the variable
// is unset or blank.
void setEnvIfUnset(const std::string& name, std::string_view value);
// Whether cfg is an object whose known keys all have their JSON type.
Result<> checkAgentConfig(const json& cfg);
// Applies one agent config object (the table of keys) to the environment.
// Applies nothing and gives InvalidArgument when cfg is not an object or a
// known key has a value of another JSON type (null counts as absent).
Result<> applyAgentConfig(const json& cfg);
// Applies the lines of a .env text to the environment.
void applyDotEnv(std::string_view text);
std::string_view trimQuotes(std::string_view v);

// The name and value of every setting line of a .env text, in order.
std::vector<std::pair<std::string, std::string>> parseDotEnv(std::string_view text);

std::vector<fs::path> configSearchDirs();
std::vector<fs::path> walkUpDirs(const fs::path& start, int limit);
// Empty when there is no agent config file.
fs::path resolveAgentConfigPath();
std::vector<fs::path> dotEnvCandidates();

// The port that the agent installed at installRoot (program in
// installRoot/runtime) takes from its settings files, searched as that
// agent searches them (the settings folder, the program's folder, the
// install root): the agent config file's "port", else PORT of the first
// .env; nullopt when neither names a valid port.
std::optional<int> SettingsPort(const fs::path& installRoot);

// The program file and its folder; empty when unknown.
fs::path ProgramPath();

fs::path OrvoHome();
// Where this process keeps its own writable state (logs/, the watchdog's
// reboot state): the trimmed ORVO_STATE_DIR, else the install root.
fs::path StateDir();
fs::path UIDir();

fs::path vendorDir(std::string_view name, bool preferUser);
fs::path ProxyConfigDir();
fs::path SyncConfigDir();
fs::path LocalAppDataStoreDir();
fs::path ProgramDataLocalDir();

fs::path CertificateTokenPath();
std::vector<fs::path> CertificateTokenCandidates();
fs::path T2medConfigPath();
fs::path FhirConfigPath();
fs::path SyncConfigPath();
fs::path SmbConfigPath();
// The hash of the kiosk's staff code, beside the credential.
fs::path StaffCodePath();

std::string ReadLocalVersion(const fs::path& dir);
Result<> WriteLocalVersion(const fs::path& dir, const std::string& version, const json& extra);

}  // namespace orvo::config
