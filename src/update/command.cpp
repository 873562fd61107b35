// The update command: its flags, where the update server is, and the printed
// result.

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/config.h"
#include "core/json.h"
#include "core/logx.h"
#include "core/settings.h"
#include "core/util.h"
#include "update/update.h"

namespace orvo::update {

namespace {

// Turns the arguments of one update run into a single ApplyUpdate call and an exit code. runUpdate
// parses the flags, settles the server URL, builds the options for the chosen base and prints the
// result as JSON on out; usage text goes to err. The URL comes from the first source that gives
// one: the flag, the settings, config.json in the settings folder, then config.json in OrvoHome. A
// config.json that cannot be used is passed over, but a key file that is found and cannot be used
// ends the run with an error.
const logx::Logger kLog("orvo-local");

// parseFlags writes only value; defaultValue is merely printed by printUsage, so a flag with a
// default needs it copied into value before parsing.
struct Flag {
  std::string name;
  std::string usage;
  std::string value;
  std::string defaultValue;
  bool boolean = false;  // takes no argument; "=true" or "=false" may follow
};

void printUsage(std::ostream& err, const std::vector<Flag>& flags) {
  err << "Usage of update:\n";
  for (const auto& f : flags) {
    err << "  -" << f.name << (f.boolean ? "" : " string") << "\n    \t" << f.usage;
    // DumpJSON puts the default in quotes and escapes it, so backslashes in a path appear doubled.
    if (!f.defaultValue.empty()) err << " (default " << DumpJSON(json(f.defaultValue)) << ")";
    err << "\n";
  }
}

// Help and Bad both lead to the usage text, but runUpdate returns 0 for Help and 2 for Bad.
enum class Parsed { Ok, Help, Bad };

// One or two dashes, the value after "=" or as the next argument; parsing
// stops at the first argument that is not a flag and after "--".
Parsed parseFlags(const std::vector<std::string>& args, std::vector<Flag>& flags, std::ostream& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;
    std::string name = arg.substr(dashes);
    // Refuses "---x" (two dashes taken off, "-x" left) as well as "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err << "bad flag syntax: " << arg << "\n";
      return Parsed::Bad;
    }
    std::optional<std::string> value;
    // Only the first "=" splits: "-url=a=b" gives the name "url" and the value "a=b". "-url="
    // gives an empty value that still counts as given, so the next argument is not taken.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto flag = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags.end()) {
      if (name == "h" || name == "help") return Parsed::Help;
      err << "flag provided but not defined: -" << name << "\n";
      return Parsed::Bad;
    }
    // A boolean flag never takes the next argument: "-allow-downgrade false" stores "true", and
    // parsing then stops at "false".
    if (flag->boolean) {
      if (value && *value != "true" && *value != "false") {
        err << "invalid boolean value \"" << *value << "\" for -" << name << "\n";
        return Parsed::Bad;
      }
      flag->value = value.value_or("true");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        err << "flag needs an argument: -" << name << "\n";
        return Parsed::Bad;
      }
      // Advancing i here keeps the loop from reading the value as a flag of its own.
      value = args[++i];
    }
    flag->value = *value;
  }
  return Parsed::Ok;
}

}  // namespace

// ordered_json keeps the keys in the order written here. "reason" is left out when empty, so
// readers must treat it as optional.
std::string ResultJSON(const UpdateResult& r) {
  ordered_json out = {{"updated", r.Updated}, {"version", r.Version}};
  if (!r.Reason.empty()) out["reason"] = r.Reason;
  return DumpJSON(out);
}

// Without a configured base, the parent of OrvoHome is used: /opt/orvo/current gives /opt/orvo.
std::string defaultOrvoBase() {
  std::string base = settings::Base();
  if (!base.empty()) return base;
  return config::OrvoHome().parent_path().string();
}

namespace {

// "updateServerUrl" of a config.json that this process may trust; empty
// otherwise.
std::string updateURLFromFile(const fs::path& file) {
  std::error_code ec;
  // A missing file returns quietly here, before the check that logs a warning.
  if (!fs::is_regular_file(file, ec)) return "";
  if (auto ok = config::checkSettingsFile(file); !ok) {
    kLog.Warn("Settings file ignored", {{"path", file.string()}, {"error", ok.error().message}});
    return "";
  }
  auto text = util::ReadFile(file);
  if (!text) return "";
  // With exceptions turned off, broken JSON yields a discarded value, which the object test below
  // turns into an empty result.
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return "";
  auto it = doc.find("updateServerUrl");
  if (it == doc.end() || !it->is_string()) return "";
  return std::string(util::Trim(it->get<std::string>()));
}

}  // namespace

std::string updateURLFromConfig() {
  std::string url = settings::UpdateURL();
  if (!url.empty()) return url;
  // The settings folder first: it outlives every installation.
  if (fs::path dir = config::SettingsDir(); !dir.empty())
    if (url = updateURLFromFile(dir / "config.json"); !url.empty()) return url;
  return updateURLFromFile(config::OrvoHome() / "config.json");
}

// The file's presence decides: once it is found, each failure is returned and the key from the
// settings is not consulted.
Result<std::string> UpdatePublicKey() {
  fs::path dir = config::SettingsDir();
  std::error_code ec;
  if (!dir.empty() && fs::exists(dir / kPublicKeyFile, ec)) {
    fs::path file = dir / kPublicKeyFile;
    if (auto ok = config::checkSettingsFile(file); !ok)
      return Fail(ErrorCode::PermissionDenied, "update key refused: " + ok.error().message);
    auto text = util::ReadFile(file);
    if (!text) return Fail(ErrorCode::Unavailable, "update key unreadable: " + file.string());
    std::string key(util::Trim(*text));
    if (key.empty())
      return Fail(ErrorCode::InvalidArgument, "update key file is empty: " + file.string());
    return key;
  }
  return settings::UpdatePublicKey();
}

// base must be the folder the update is applied to, because the port is read from the settings
// under its current/. A key error fails the options as a whole.
Result<UpdateOptions> DefaultUpdateOptions(const fs::path& base) {
  UpdateOptions o;
  o.stopServices = StopServices;
  o.startServices = StartServices;
  // The agent's own settings name its port; PORT of this process only
  // stands in when they name none.
  o.port = config::SettingsPort(base / "current").value_or(settings::Port());
  // Without a configured timeout, the value UpdateOptions starts with stays in force.
  if (auto ms = settings::UpdateHealthTimeoutMs()) o.healthTimeout = std::chrono::milliseconds(*ms);
  auto key = UpdatePublicKey();
  if (!key) return Fail(key.error());
  o.publicKey = *key;
  return o;
}

// Returns 0 for a completed call, for help and when no server is configured, 1 for a failed update
// and 2 for bad flags. So 0 alone does not mean that something was installed; "updated" in the
// printed JSON tells.
int runUpdate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The code below picks flags by position (0 url, 1 base, 2 allow-downgrade), so a new flag
  // belongs at the end.
  std::vector<Flag> flags = {
      {.name = "url", .usage = "update server base URL (…/latest.json)"},
      {.name = "base",
       .usage = "Orvo install base (contains current/, previous/)",
       .defaultValue = defaultOrvoBase()},
      {.name = "allow-downgrade",
       .usage = "install a version lower than the installed one (only matters with an update key)",
       .boolean = true},
  };
  flags[1].value = flags[1].defaultValue;
  switch (parseFlags(args, flags, err)) {
    case Parsed::Ok: break;
    case Parsed::Help: printUsage(err, flags); return 0;
    case Parsed::Bad: printUsage(err, flags); return 2;
  }
  std::string url = flags[0].value.empty() ? updateURLFromConfig() : flags[0].value;
  if (url.empty()) {
    kLog.Warn("No update server configured (ORVO_UPDATE_URL, --url or config.json).");
    return 0;
  }
  auto options = DefaultUpdateOptions(flags[1].value);
  if (options) options->allowDowngrade = flags[2].value == "true";
  // An options error is passed on as the result, so both kinds of failure share the log line and
  // exit code below.
  auto result = options ? ApplyUpdate(flags[1].value, url, *options) : Fail(options.error());
  if (!result) {
    kLog.Error("Update failed", {{"error", result.error().message}});
    return 1;
  }
  out << ResultJSON(*result) << "\n";
  return 0;
}

}  // namespace orvo::update
