/*
 * Fills the agent's settings from files at start and works out the agent's paths. An ordered list
 * of folders is searched, the first acceptable file of each kind wins, and its values go into
 * variables that are still unset, so the agent config file, loaded first, takes precedence over
 * .env. SettingsPort runs the same search and parsers over another install's folders without
 * writing a setting. The path functions use a configured value where there is one and otherwise
 * derive a folder.
 */
#include "core/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/settings.h"
#include "core/util.h"
#include "platform/files.h"

namespace orvo::config {

namespace {

// Keeps the first occurrence, so the order of calls is the order of precedence. Equality is by
// normalized text: "/opt/orvo/" and "/opt/x/../orvo" both become "/opt/orvo", while a symlink to
// that folder counts as a different one. The root "/" has no relative part and stays as it is.
void AppendUnique(std::vector<fs::path>& out, const fs::path& p) {
  if (p.empty()) return;
  fs::path clean = p.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty element; drop it.
  if (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();
  for (const auto& q : out)
    if (q.native() == clean.native()) return;
  out.push_back(clean);
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path CurrentDir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path() : p;
}

}  // namespace

fs::path ProgramPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// limit counts start itself. From "/a/b/c" with limit 6 the result is "/a/b/c", "/a/b", "/a", "/":
// the parent of the root is the root, which ends the walk early. A relative start ends when its
// parent becomes empty.
std::vector<fs::path> walkUpDirs(const fs::path& start, int limit) {
  std::vector<fs::path> out;
  if (start.empty()) return out;
  fs::path cur = start.lexically_normal();
  for (int i = 0; i < limit; ++i) {
    out.push_back(cur);
    fs::path parent = cur.parent_path();
    if (parent == cur || parent.empty()) break;
    cur = parent;
  }
  return out;
}

fs::path SettingsDir() {
  std::string dir = settings::ConfigDir();
  return dir.empty() ? platform::DefaultSettingsDir() : fs::path(dir);
}

// The order decides which file wins: the administrator's folder, the configured home, the
// program's folder and the one above it, then the working folder and up to five of its parents.
// Empty paths drop out in AppendUnique.
std::vector<fs::path> configSearchDirs() {
  std::vector<fs::path> dirs;
  AppendUnique(dirs, SettingsDir());
  AppendUnique(dirs, settings::Home());
  fs::path prog = ProgramPath();
  if (!prog.empty()) {
    AppendUnique(dirs, prog.parent_path());
    AppendUnique(dirs, prog.parent_path().parent_path());
  }
  for (const auto& d : walkUpDirs(CurrentDir(), 6)) AppendUnique(dirs, d);
  return dirs;
}

Result<> checkSettingsFile(const fs::path& path) {
  if (!platform::RunningAsRoot()) return {};
  if (auto ok = platform::OwnedByRootAlone(path, false); !ok) return ok;
  // A bare file name has no parent path, so its folder is the current one. The folder counts as
  // well because write access to it is enough to replace the file.
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return platform::OwnedByRootAlone(folder, true);
}

namespace {

void reportIgnored(const fs::path& path, std::string_view why) {
  std::fprintf(stderr, "Settings file ignored: %s: %.*s\n", path.string().c_str(),
               static_cast<int>(why.size()), why.data());
}

// The first candidate that is a regular file this process may read settings
// from; refused ones are reported and passed over.
fs::path firstSettingsFile(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    if (!IsRegularFile(c)) continue;
    if (auto ok = checkSettingsFile(c); !ok) {
      reportIgnored(c, ok.error().message);
      continue;
    }
    return c;
  }
  return {};
}

fs::path resolveAgentConfigIn(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> candidates;
  for (const auto& d : dirs) AppendUnique(candidates, d / "orvo-agent.config.json");
  if (fs::path found = firstSettingsFile(candidates); !found.empty()) return found;
  std::string profile = settings::ConfigProfile();
  if (profile.empty()) return {};
  candidates.clear();
  for (const auto& d : dirs) AppendUnique(candidates, d / "config" / ("orvo-agent." + profile + ".json"));
  return firstSettingsFile(candidates);
}

std::vector<fs::path> dotEnvCandidatesIn(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> out;
  for (const auto& d : dirs) AppendUnique(out, d / ".env");
  return out;
}

// The text of the first .env candidate that can be opened and may be read.
std::optional<std::pair<fs::path, std::string>> readFirstDotEnv(
    const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    // Opening doubles as the test for existence, so an absent file causes no report. The first
    // file that passes ends the search even when it is empty; later ones are not merged in.
    std::ifstream in(c, std::ios::binary);
    if (!in) continue;
    if (auto ok = checkSettingsFile(c); !ok) {
      reportIgnored(c, ok.error().message);
      continue;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_pair(c, std::move(text));
  }
  return std::nullopt;
}

}  // namespace

fs::path resolveAgentConfigPath() {
  return resolveAgentConfigIn(configSearchDirs());
}

bool isAgentSetting(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  // Both names begin with ORVO_, so they have to be turned away before the prefix loop would
  // accept them.
  if (name == "ORVO_CONFIG_DIR" || name == "ORVO_UPDATE_PUBLIC_KEY") return false;
  for (std::string_view prefix : {"ORVO_", "BACKEND_", "FHIR_", "T2MED_", "NFC_"})
    if (name.starts_with(prefix)) return true;
  for (std::string_view own : {"PORT", "PROXY_SHARED_SECRET", "CERTIFICATE_TOKEN_PATH",
                               "TERMINAL_ERROR_QUEUE_PATH", "ENVIRONMENT"})
    if (name == own) return true;
  return false;
}

void setEnvIfUnset(const std::string& name, std::string_view value) {
  std::string_view v = util::Trim(value);
  if (v.empty()) return;
  if (settings::IsSet(name)) return;
  settings::Set(name, v);
}

namespace {

// How a key of the agent config file fills its variable.
enum class Fill {
  Text,         // a non-blank text, trimmed
  Positive,     // an integer greater than 0, in decimal
  Flag,         // a boolean, always written: absent counts as false
  OptionalFlag  // a boolean, written only when the key is there
};

struct AgentKey {
  const char* key;
  const char* variable;
  Fill fill;
};

// In the order the keys are applied.
constexpr AgentKey kAgentKeys[] = {
    {"backendProtocol", "BACKEND_PROTOCOL", Fill::Text},
    {"backendHost", "BACKEND_HOST", Fill::Text},
    {"backendPort", "BACKEND_PORT", Fill::Text},
    {"environment", "ENVIRONMENT", Fill::Text},
    {"port", "PORT", Fill::Positive},
    {"orvoWebBaseUrl", "ORVO_WEB_BASE_URL", Fill::Text},
    {"fhirPollIntervalMs", "FHIR_POLL_INTERVAL_MS", Fill::Positive},
    {"t2medErrorSyncIntervalMs", "T2MED_ERROR_SYNC_INTERVAL_MS", Fill::Positive},
    {"t2medDevMock", "T2MED_DEV_MOCK", Fill::Flag},
    {"certificateTokenPath", "CERTIFICATE_TOKEN_PATH", Fill::Text},
    {"t2medConfigPath", "T2MED_CONFIG_PATH", Fill::Text},
    {"terminalErrorQueuePath", "TERMINAL_ERROR_QUEUE_PATH", Fill::Text},
    {"proxySharedSecret", "PROXY_SHARED_SECRET", Fill::Text},
    {"orvoAllowedOrigins", "ORVO_ALLOWED_ORIGINS", Fill::Text},
    {"orvoAllowedHosts", "ORVO_ALLOWED_HOSTS", Fill::Text},
    {"nfcEnabled", "NFC_ENABLED", Fill::OptionalFlag},
    {"nfcReaderName", "NFC_READER_NAME", Fill::Text},
};

// Whether v may stand for the key; null counts as an absent key.
bool HasTypeFor(const json& v, Fill fill) {
  if (v.is_null()) return true;
  switch (fill) {
    case Fill::Text:
      return v.is_string();
    // Fractions and quoted numbers fail: 8080.0 is a float to the parser and "8080" a string.
    // 9223372036854775808 is one more than INT64_MAX and is refused because ApplyKey reads the
    // value as long long.
    case Fill::Positive:
      // Any 64-bit signed integer; values not above 0 are ignored later.
      return v.is_number_integer() &&
             (!v.is_number_unsigned() ||
              v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    case Fill::Flag:
    case Fill::OptionalFlag:
      return v.is_boolean();
  }
  return false;
}

void ApplyKey(const AgentKey& k, const json& v) {
  switch (k.fill) {
    case Fill::Text:
      if (v.is_string()) setEnvIfUnset(k.variable, v.get<std::string>());
      return;
    case Fill::Positive:
      if (v.is_number_integer() && v.get<long long>() > 0)
        setEnvIfUnset(k.variable, std::to_string(v.get<long long>()));
      return;
    case Fill::Flag:
      // A missing or null key still writes "false". A .env line for the same variable then finds
      // it set and has no effect, unlike with OptionalFlag.
      setEnvIfUnset(k.variable, v.is_boolean() && v.get<bool>() ? "true" : "false");
      return;
    case Fill::OptionalFlag:
      if (v.is_boolean()) setEnvIfUnset(k.variable, v.get<bool>() ? "true" : "false");
      return;
  }
}

}  // namespace

Result<> checkAgentConfig(const json& cfg) {
  if (!cfg.is_object())
    return Fail(ErrorCode::InvalidArgument, "agent config is not a JSON object");
  for (const AgentKey& k : kAgentKeys) {
    auto it = cfg.find(k.key);
    if (it != cfg.end() && !HasTypeFor(*it, k.fill))
      return Fail(ErrorCode::InvalidArgument,
                  std::string("agent config key \"") + k.key + "\" has the wrong JSON type");
  }
  return {};
}

Result<> applyAgentConfig(const json& cfg) {
  // Every key is checked before the first is applied: a file with one wrong
  // value is not half applied.
  if (auto ok = checkAgentConfig(cfg); !ok) return ok;
  // A null value stands in for a missing key, so ApplyKey is called for the whole table; Flag
  // depends on that to write its "false".
  static const json kAbsent;
  for (const AgentKey& k : kAgentKeys) {
    auto it = cfg.find(k.key);
    ApplyKey(k, it != cfg.end() ? *it : kAbsent);
  }
  return {};
}

std::string_view trimQuotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The line export PORT = "8080" gives the name PORT and the value 8080. The split is at the first
// "=", so further ones belong to the value, and text after a "#" inside a line is kept. Repeated
// names stay in the result for the caller to settle.
std::vector<std::pair<std::string, std::string>> parseDotEnv(std::string_view text) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (raw.size() > kMaxLine) break;  // an over-long line ends the file
    std::string_view line = util::Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = util::Trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(util::Trim(line.substr(0, eq)));
    if (name.empty()) continue;
    out.emplace_back(std::move(name), std::string(trimQuotes(util::Trim(line.substr(eq + 1)))));
  }
  return out;
}

void applyDotEnv(std::string_view text) {
  for (const auto& [name, value] : parseDotEnv(text)) {
    if (!isAgentSetting(name)) {
      std::fprintf(stderr, "Settings line ignored: %s is not a setting of the agent\n",
                   name.c_str());
      continue;
    }
    // Of repeated names the first one with a value wins, and variables filled by the agent config
    // file stay. The value is passed on untrimmed, so blanks inside quotes are kept.
    if (settings::IsSet(name)) continue;
    settings::Set(name, value);
  }
}

std::vector<fs::path> dotEnvCandidates() {
  return dotEnvCandidatesIn(configSearchDirs());
}

void LoadDotEnv() {
  if (auto found = readFirstDotEnv(dotEnvCandidates())) applyDotEnv(found->second);
}

void LoadRuntimeConfig() {
  fs::path cfg = resolveAgentConfigPath();
  if (!cfg.empty()) {
    auto text = util::ReadFile(cfg);
    if (text) {
      json parsed = json::parse(*text, nullptr, false);
      // A file that does not fit the table is ignored as a whole, silently:
      // the configuration is read before anything else runs.
      if (!parsed.is_discarded()) (void)applyAgentConfig(parsed);
    }
  }
  LoadDotEnv();
}

namespace {

std::optional<int> parsePort(std::string_view text) {
  auto v = settings::rule::ParseInteger(util::Trim(text));
  if (v && *v > 0 && *v <= 65535) return static_cast<int>(*v);
  return std::nullopt;
}

}  // namespace

// The three folders stand in for configSearchDirs, which would describe the running process
// instead of the install at installRoot.
std::optional<int> SettingsPort(const fs::path& installRoot) {
  std::vector<fs::path> dirs;
  AppendUnique(dirs, SettingsDir());
  AppendUnique(dirs, installRoot / "runtime");
  AppendUnique(dirs, installRoot);
  if (fs::path file = resolveAgentConfigIn(dirs); !file.empty()) {
    auto text = util::ReadFile(file);
    json cfg = text ? json::parse(*text, nullptr, false) : json();
    // A file that the agent would refuse as a whole names no port either.
    if (text && checkAgentConfig(cfg)) {
      // A port that is missing, null or 0 does not end the search: as in applyAgentConfig, PORT
      // stays open and the .env file may supply it.
      auto port = cfg.find("port");
      if (port != cfg.end() && port->is_number_integer()) {
        auto value = port->get<long long>();
        if (value > 0 && value <= 65535) return static_cast<int>(value);
      }
    }
  }
  // The first non-blank PORT line decides even when it is invalid: PORT=70000 followed by
  // PORT=8080 gives nullopt, not 8080.
  if (auto found = readFirstDotEnv(dotEnvCandidatesIn(dirs))) {
    // The agent takes the first line with a non-blank value.
    for (const auto& [name, value] : parseDotEnv(found->second))
      if (name == "PORT" && !util::Trim(value).empty()) return parsePort(value);
  }
  return std::nullopt;
}

fs::path OrvoHome() {
  std::string home = settings::Home();
  if (!home.empty()) return home;
  fs::path prog = ProgramPath();
  if (!prog.empty()) return prog.parent_path().parent_path();
  return CurrentDir();
}

fs::path StateDir() {
  std::string dir = settings::StateDir();
  return dir.empty() ? OrvoHome() : fs::path(dir);
}

// A configured folder that does not exist is passed over rather than returned. When none of the
// folders exists, the result is still home/ui, so callers must allow for a missing folder.
fs::path UIDir() {
  fs::path home = OrvoHome();
  std::string env = settings::UIDir();
  if (!env.empty() && IsDir(env)) return env;
  if (IsDir(home / "ui")) return home / "ui";
  if (IsDir(home / "ui-src" / "dist")) return home / "ui-src" / "dist";
  return home / "ui";
}

// Asking for the user's folder is a preference, not a guarantee: without LocalAppData a set
// ProgramData wins before the XDG folders are tried, and with none of the variables set the result
// is below /var/lib.
fs::path vendorDir(std::string_view name, bool preferUser) {
  fs::path leaf = fs::path("TarnwickSystems") / name;
  std::string local = settings::LocalAppData();
  if (preferUser && !local.empty()) return fs::path(local) / leaf;
  std::string programData = settings::ProgramData();
  if (!programData.empty()) return fs::path(programData) / leaf;
  // Linux has no vendor variables by default: per-user data goes to the XDG
  // data folder, machine data to /var/lib.
  if (preferUser) {
    std::string xdg = settings::XdgDataHome();
    if (!xdg.empty()) return fs::path(xdg) / leaf;
    std::string home = settings::UserHome();
    if (!home.empty()) return fs::path(home) / ".local" / "share" / leaf;
  }
  return fs::path("/var/lib") / leaf;
}

fs::path ProxyConfigDir() { return vendorDir("Orvo-Proxy", true); }
fs::path SyncConfigDir() { return vendorDir("Orvo-Sync", true); }
fs::path LocalAppDataStoreDir() { return vendorDir("Orvo-Local", true); }
fs::path ProgramDataLocalDir() { return vendorDir("Orvo-Local", false); }

// A configured path is returned without looking at the disk. The file in the install root counts
// only when it has content; an empty one is passed over for the path in the proxy folder.
fs::path CertificateTokenPath() {
  std::string env = settings::CertificateTokenPath();
  if (!env.empty()) return env;
  fs::path inHome = OrvoHome() / "certificate-token.json";
  std::error_code ec;
  // On failure file_size gives the largest unsigned value, which is above 0, so ec has to be
  // tested after the call.
  if (IsRegularFile(inHome) && fs::file_size(inHome, ec) > 0 && !ec) return inHome;
  return ProxyConfigDir() / "certificate-token.json";
}

// Lists the places CertificateTokenPath chooses from, in the same order but without testing for
// existence. Duplicates are found by exact text, with no normalization.
std::vector<fs::path> CertificateTokenCandidates() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    for (const auto& q : out)
      if (q.native() == p.native()) return;
    out.push_back(p);
  };
  std::string env = settings::CertificateTokenPath();
  if (!env.empty()) add(env);
  add(OrvoHome() / "certificate-token.json");
  add(ProxyConfigDir() / "certificate-token.json");
  return out;
}

namespace {
fs::path PathOr(const std::string& configured, const fs::path& fallback) {
  return configured.empty() ? fallback : fs::path(configured);
}
}  // namespace

fs::path T2medConfigPath() { return PathOr(settings::T2medConfigPath(), ProxyConfigDir() / "t2med.config.json"); }
fs::path FhirConfigPath() { return PathOr(settings::FhirConfigPath(), ProxyConfigDir() / "fhir.config.json"); }
fs::path SyncConfigPath() { return PathOr(settings::SyncConfigPath(), SyncConfigDir() / "config.json"); }
fs::path SmbConfigPath() { return ProgramDataLocalDir() / "smb.json"; }
fs::path StaffCodePath() { return ProxyConfigDir() / "staff-code.json"; }

// A missing file, bad JSON and an empty or non-text version give the same "0.0.0", so the caller
// cannot tell these cases apart.
std::string ReadLocalVersion(const fs::path& dir) {
  auto text = util::ReadFile(dir / "version.json");
  if (!text) return "0.0.0";
  json v = json::parse(*text, nullptr, false);
  if (!v.is_object()) return "0.0.0";
  auto it = v.find("version");
  if (it == v.end() || !it->is_string() || it->get<std::string>().empty()) return "0.0.0";
  return it->get<std::string>();
}

Result<> WriteLocalVersion(const fs::path& dir, const std::string& version, const json& extra) {
  json out = json::object();
  out["version"] = version;
  // Merged after version is set, so a "version" in extra replaces the argument, and an "updatedAt"
  // in it is kept instead of the current time.
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) out[k] = v;
  if (!out.contains("updatedAt")) out["updatedAt"] = util::NowISO();
  std::string text = DumpJSON(out, 2);
  fs::path file = dir / "version.json";
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  if (!f) return Fail(ErrorCode::Unavailable, "cannot write " + file.string());
  f << text;
  // Buffered data may be written no sooner than at close, so the stream is tested again afterwards
  // to catch a full disk.
  f.close();
  if (!f) return Fail(ErrorCode::Unavailable, "cannot write " + file.string());
  std::error_code ec;
  fs::permissions(file, fs::perms(0644), ec);
  return {};
}

}  // namespace orvo::config
