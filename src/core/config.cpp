#include "core/config.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "core/util.h"

namespace orvo::config {

namespace {

std::string RawEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string TrimmedEnv(const char* name) { return std::string(util::Trim(RawEnv(name))); }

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

std::optional<long long> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

fs::path ProgramPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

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

std::vector<fs::path> configSearchDirs() {
  std::vector<fs::path> dirs;
  AppendUnique(dirs, TrimmedEnv("ORVO_HOME"));
  fs::path prog = ProgramPath();
  if (!prog.empty()) {
    AppendUnique(dirs, prog.parent_path());
    AppendUnique(dirs, prog.parent_path().parent_path());
  }
  for (const auto& d : walkUpDirs(CurrentDir(), 6)) AppendUnique(dirs, d);
  return dirs;
}

fs::path resolveAgentConfigPath() {
  auto dirs = configSearchDirs();
  std::vector<fs::path> candidates;
  for (const auto& d : dirs) AppendUnique(candidates, d / "orvo-agent.config.json");
  for (const auto& c : candidates)
    if (IsRegularFile(c)) return c;
  std::string profile = util::ToLower(util::Trim(RawEnv("ORVO_CONFIG_PROFILE")));
  if (profile.empty()) return {};
  candidates.clear();
  for (const auto& d : dirs) AppendUnique(candidates, d / "config" / ("orvo-agent." + profile + ".json"));
  for (const auto& c : candidates)
    if (IsRegularFile(c)) return c;
  return {};
}

void setEnvIfUnset(const std::string& name, std::string_view value) {
  std::string_view v = util::Trim(value);
  if (v.empty()) return;
  if (!util::Trim(RawEnv(name.c_str())).empty()) return;
  ::setenv(name.c_str(), std::string(v).c_str(), 1);
}

void applyAgentConfig(const json& cfg) {
  if (!cfg.is_object()) return;
  auto text = [&](const char* key, const char* var) {
    auto it = cfg.find(key);
    if (it != cfg.end() && it->is_string()) setEnvIfUnset(var, it->get<std::string>());
  };
  auto positive = [&](const char* key, const char* var) {
    auto it = cfg.find(key);
    if (it != cfg.end() && it->is_number_integer() && it->get<long long>() > 0)
      setEnvIfUnset(var, std::to_string(it->get<long long>()));
  };
  auto boolean = [&](const char* key, const char* var, bool always) {
    auto it = cfg.find(key);
    bool present = it != cfg.end() && it->is_boolean();
    if (!present && !always) return;
    setEnvIfUnset(var, present && it->get<bool>() ? "true" : "false");
  };
  text("backendProtocol", "BACKEND_PROTOCOL");
  text("backendHost", "BACKEND_HOST");
  text("backendPort", "BACKEND_PORT");
  text("environment", "ENVIRONMENT");
  positive("port", "PORT");
  text("orvoWebBaseUrl", "ORVO_WEB_BASE_URL");
  positive("fhirPollIntervalMs", "FHIR_POLL_INTERVAL_MS");
  positive("t2medErrorSyncIntervalMs", "T2MED_ERROR_SYNC_INTERVAL_MS");
  boolean("t2medDevMock", "T2MED_DEV_MOCK", true);
  text("certificateTokenPath", "CERTIFICATE_TOKEN_PATH");
  text("t2medConfigPath", "T2MED_CONFIG_PATH");
  text("terminalErrorQueuePath", "TERMINAL_ERROR_QUEUE_PATH");
  text("proxySharedSecret", "PROXY_SHARED_SECRET");
  text("orvoAllowedOrigins", "ORVO_ALLOWED_ORIGINS");
  boolean("nfcEnabled", "NFC_ENABLED", false);
  text("nfcReaderName", "NFC_READER_NAME");
}

std::string_view trimQuotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

void applyDotEnv(std::string_view text) {
  constexpr size_t kMaxLine = 64 * 1024;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (raw.size() > kMaxLine) return;  // an over-long line ends the file
    std::string_view line = util::Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = util::Trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(util::Trim(line.substr(0, eq)));
    if (name.empty()) continue;
    std::string value(trimQuotes(util::Trim(line.substr(eq + 1))));
    if (!util::Trim(RawEnv(name.c_str())).empty()) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

std::vector<fs::path> dotEnvCandidates() {
  std::vector<fs::path> out;
  std::string home = TrimmedEnv("ORVO_HOME");
  if (!home.empty()) AppendUnique(out, fs::path(home) / ".env");
  fs::path prog = ProgramPath();
  if (!prog.empty()) {
    AppendUnique(out, prog.parent_path() / ".env");
    AppendUnique(out, prog.parent_path().parent_path() / ".env");
  }
  for (const auto& d : walkUpDirs(CurrentDir(), 6)) AppendUnique(out, d / ".env");
  return out;
}

void LoadDotEnv() {
  for (const auto& c : dotEnvCandidates()) {
    std::ifstream in(c, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    applyDotEnv(text);
    return;
  }
}

void LoadRuntimeConfig() {
  fs::path cfg = resolveAgentConfigPath();
  if (!cfg.empty()) {
    auto text = util::ReadFile(cfg);
    if (text) {
      json parsed = json::parse(*text, nullptr, false);
      if (!parsed.is_discarded()) applyAgentConfig(parsed);
    }
  }
  LoadDotEnv();
}

int Port() {
  auto v = ParseInt(util::Trim(RawEnv("PORT")));
  if (v && *v > 0 && *v <= 65535) return static_cast<int>(*v);
  return 3000;
}

std::string EnvOr(const std::string& name, std::string_view fallback) {
  std::string v(util::Trim(RawEnv(name.c_str())));
  return v.empty() ? std::string(fallback) : v;
}

long long EnvIntOr(const std::string& name, long long fallback) {
  auto v = ParseInt(util::Trim(RawEnv(name.c_str())));
  return v ? *v : fallback;
}

fs::path OrvoHome() {
  std::string home = TrimmedEnv("ORVO_HOME");
  if (!home.empty()) return home;
  fs::path prog = ProgramPath();
  if (!prog.empty()) return prog.parent_path().parent_path();
  return CurrentDir();
}

fs::path UIDir() {
  fs::path home = OrvoHome();
  std::string env = TrimmedEnv("ORVO_UI_DIR");
  if (!env.empty() && IsDir(env)) return env;
  if (IsDir(home / "ui")) return home / "ui";
  if (IsDir(home / "ui-src" / "dist")) return home / "ui-src" / "dist";
  return home / "ui";
}

fs::path vendorDir(std::string_view name, bool preferUser) {
  fs::path leaf = fs::path("TarnwickSystems") / name;
  std::string local = RawEnv("LOCALAPPDATA");
  if (preferUser && !local.empty()) return fs::path(local) / leaf;
  std::string programData = RawEnv("PROGRAMDATA");
  if (!programData.empty()) return fs::path(programData) / leaf;
  // Linux has no vendor variables by default: per-user data goes to the XDG
  // data folder, machine data to /var/lib.
  if (preferUser) {
    std::string xdg = RawEnv("XDG_DATA_HOME");
    if (!xdg.empty()) return fs::path(xdg) / leaf;
    std::string home = RawEnv("HOME");
    if (!home.empty()) return fs::path(home) / ".local" / "share" / leaf;
  }
  return fs::path("/var/lib") / leaf;
}

fs::path ProxyConfigDir() { return vendorDir("Orvo-Proxy", true); }
fs::path SyncConfigDir() { return vendorDir("Orvo-Sync", true); }
fs::path LocalAppDataStoreDir() { return vendorDir("Orvo-Local", true); }
fs::path ProgramDataLocalDir() { return vendorDir("Orvo-Local", false); }

fs::path CertificateTokenPath() {
  std::string env = TrimmedEnv("CERTIFICATE_TOKEN_PATH");
  if (!env.empty()) return env;
  fs::path inHome = OrvoHome() / "certificate-token.json";
  std::error_code ec;
  if (IsRegularFile(inHome) && fs::file_size(inHome, ec) > 0 && !ec) return inHome;
  return ProxyConfigDir() / "certificate-token.json";
}

std::vector<fs::path> CertificateTokenCandidates() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    for (const auto& q : out)
      if (q.native() == p.native()) return;
    out.push_back(p);
  };
  std::string env = TrimmedEnv("CERTIFICATE_TOKEN_PATH");
  if (!env.empty()) add(env);
  add(OrvoHome() / "certificate-token.json");
  add(ProxyConfigDir() / "certificate-token.json");
  return out;
}

namespace {
fs::path EnvPathOr(const char* var, const fs::path& fallback) {
  std::string env = TrimmedEnv(var);
  return env.empty() ? fallback : fs::path(env);
}
}  // namespace

fs::path T2medConfigPath() { return EnvPathOr("T2MED_CONFIG_PATH", ProxyConfigDir() / "t2med.config.json"); }
fs::path FhirConfigPath() { return EnvPathOr("FHIR_CONFIG_PATH", ProxyConfigDir() / "fhir.config.json"); }
fs::path SyncConfigPath() { return EnvPathOr("ORVO_SYNC_CONFIG_PATH", SyncConfigDir() / "config.json"); }
fs::path SmbConfigPath() { return ProgramDataLocalDir() / "smb.json"; }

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
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) out[k] = v;
  if (!out.contains("updatedAt")) out["updatedAt"] = util::NowISO();
  std::string text = DumpJSON(out, 2);
  fs::path file = dir / "version.json";
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  if (!f) return Fail(ErrorCode::Unavailable, "cannot write " + file.string());
  f << text;
  f.close();
  if (!f) return Fail(ErrorCode::Unavailable, "cannot write " + file.string());
  std::error_code ec;
  fs::permissions(file, fs::perms(0644), ec);
  return {};
}

}  // namespace orvo::config
