#pragma once
// Runtime configuration (environment variables filled from the agent config
// file and .env) and every path of the agent. Paths are recomputed on each
// call, so files that appear later are found without a restart.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvo::config {

namespace fs = std::filesystem;

// Applies the agent config file, then the first .env file. Silent on failure.
void LoadRuntimeConfig();
void LoadDotEnv();

// Sets name to the trimmed value when the value is non-blank and the variable
// is unset or blank.
void setEnvIfUnset(const std::string& name, std::string_view value);
// Applies one agent config object (the table of keys) to the environment.
// Applies nothing and gives InvalidArgument when cfg is not an object or a
// known key has a value of another JSON type (null counts as absent).
Result<> applyAgentConfig(const json& cfg);
// Applies the lines of a .env text to the environment.
void applyDotEnv(std::string_view text);
std::string_view trimQuotes(std::string_view v);

std::vector<fs::path> configSearchDirs();
std::vector<fs::path> walkUpDirs(const fs::path& start, int limit);
// Empty when there is no agent config file.
fs::path resolveAgentConfigPath();
std::vector<fs::path> dotEnvCandidates();

int Port();
std::string EnvOr(const std::string& name, std::string_view fallback);
long long EnvIntOr(const std::string& name, long long fallback);

// The program file and its folder; empty when unknown.
fs::path ProgramPath();

fs::path OrvoHome();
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

std::string ReadLocalVersion(const fs::path& dir);
Result<> WriteLocalVersion(const fs::path& dir, const std::string& version, const json& extra);

}  // namespace orvo::config
