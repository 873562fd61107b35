/*
 * Connects an SMB share with a user name and password and translates between share paths and local
 * ones. Where the system opens UNC paths, the work goes through net and cmdkey; elsewhere
 * mount.cifs and umount handle mounts below mountRoot. ApplySmbGlobalMapping is the core sequence:
 * normalize and check the input, drop the old connection and credentials, store the new ones,
 * connect, clean up. ValidateSmbAccess adds a write probe, and EnsureSmbMappingOnBoot repeats the
 * sequence from the saved config. Paths stay in share form until LocalFolderPath maps them for
 * disk access, and UncFromLocalPath leads back.
 */
#include "sync/smb.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "core/config.h"
#include "core/logx.h"
#include "core/settings.h"
#include "core/util.h"
#include "platform/network_drive.h"
#include "platform/protect.h"
#include "sync/folders.h"
#include "sync/paths.h"
#include "sync/runtime.h"

namespace orvo::sync {

namespace fs = std::filesystem;

namespace {

const logx::Logger kLog("orvo-sync");

// Whether this system opens UNC paths itself or mounts the shares.
bool uncPathsOpen() { return platform::SystemShareAccess() == platform::ShareAccess::UncPaths; }

ShareTools platformTools() { return uncPathsOpen() ? ShareTools::Windows : ShareTools::Cifs; }

// Guards both overrides below. toolsOverride has an effect only while runnerOverride is set.
std::mutex runnerMu;
ToolRunner runnerOverride;
ShareTools toolsOverride = platformTools();

struct Tools {
  ToolRunner run;
  ShareTools set;
};
// Hands out copies, so the lock is not held while a command runs and one operation keeps the same
// runner and tool set from start to end.
Tools tools() {
  std::lock_guard lk(runnerMu);
  if (runnerOverride) return {runnerOverride, toolsOverride};
  return {[](platform::TimeLimit limit, std::string_view program,
             const std::vector<std::string>& args) { return platform::Run(limit, program, args); },
          platformTools()};
}

fs::path mountRoot() {
  std::string root = settings::SmbMountRoot();
  return root.empty() ? config::ProgramDataLocalDir() / "shares" : fs::path(root);
}

// The share's server and share name from a normalized path.
struct ShareName {
  std::string server;
  std::string share;
};
// Needs the two leading backslashes that normalizeUnc provides. "\\srv\data\sub" gives server
// "srv" and share "data"; "\\srv" alone gives nullopt.
std::optional<ShareName> shareOf(const std::string& normalized) {
  std::string_view rest = std::string_view(normalized).substr(2);
  std::size_t sep = rest.find('\\');
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view share = rest.substr(sep + 1);
  share = share.substr(0, share.find('\\'));
  if (share.empty()) return std::nullopt;
  return ShareName{std::string(rest.substr(0, sep)), std::string(share)};
}

// Linux: the credentials exist on disk only while mount.cifs reads them.
fs::path credentialsFile(const std::string& target) {
  std::string name;
  // Characters other than letters and digits become underscores, which keeps the name a single
  // path component: "srv-1.local" gives "srv_1_local.cred".
  for (char c : target) name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return config::ProgramDataLocalDir() / "smb-credentials" / (name + ".cred");
}

bool hasLineBreak(std::string_view s) {
  // The length is given because the set contains a NUL, at which a plain literal would end.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Result<> writeCredentialsFile(const fs::path& file, const std::string& qualifiedUser,
                              std::string_view password) {
  // The file holds one key=value per line, so a line break inside a value would begin a new entry.
  if (hasLineBreak(qualifiedUser) || hasLineBreak(password)) {
    return Fail(ErrorCode::InvalidArgument,
                "Benutzername und Passwort duerfen keinen Zeilenumbruch enthalten");
  }
  std::string user = qualifiedUser;
  std::string domain;
  if (auto bs = user.find('\\'); bs != std::string::npos) {
    domain = user.substr(0, bs);
    user = user.substr(bs + 1);
  } else if (auto at = user.rfind('@'); at != std::string::npos) {
    domain = user.substr(at + 1);
    user = user.substr(0, at);
  }
  std::error_code ec;
  // A failure here is not tested, because the write below then fails as well and returns the
  // error.
  fs::create_directories(file.parent_path(), ec);
  fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
  std::string text = "username=" + user + "\npassword=" + std::string(password) + "\n";
  if (!domain.empty()) text += "domain=" + domain + "\n";
  return util::AtomicWriteFile(file, text, fs::perms::owner_read | fs::perms::owner_write);
}

void removeFile(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// Each step of the tool set; results the caller ignores are still runs.
void dropConnection(const Tools& t, const std::string& unc) {
  if (t.set == ShareTools::Windows) {
    (void)t.run(kSmbToolLimit, "net", {"use", unc, "/delete", "/y"});
    return;
  }
  // Shares are mounted as a whole, so for "\\srv\data\sub" the mount point of "\\srv\data" is
  // released.
  if (auto share = shareOf(unc)) {
    (void)t.run(kSmbToolLimit, "umount", {LocalFolderPath("\\\\" + share->server + "\\" + share->share)});
  }
}

void dropCredentials(const Tools& t, const std::string& target) {
  if (t.set == ShareTools::Windows) {
    (void)t.run(kSmbToolLimit, "cmdkey", {"/delete:" + target});
    return;
  }
  removeFile(credentialsFile(target));
}

// Both ways answer with a RunResult, so the caller handles a failed cmdkey and a failed file write
// alike. On the file path no program runs; the result is filled in by hand.
platform::RunResult storeCredentials(const Tools& t, const std::string& target,
                                     const std::string& qualifiedUser, std::string_view password) {
  if (t.set == ShareTools::Windows) {
    return t.run(kSmbToolLimit, "cmdkey",
                 {"/add:" + target, "/user:" + qualifiedUser, "/pass:" + std::string(password)});
  }
  platform::RunResult r;
  if (auto written = writeCredentialsFile(credentialsFile(target), qualifiedUser, password); !written) {
    r.error = written.error();
    return r;
  }
  r.success = true;
  return r;
}

struct ConnectCall {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> logged;  // the same without the password
};

ConnectCall connectCall(ShareTools set, const std::string& unc, const std::string& target,
                        const std::string& qualifiedUser, std::string_view password) {
  if (set == ShareTools::Windows) {
    return {"net",
            {"use", unc, std::string(password), "/user:" + qualifiedUser, "/persistent:yes"},
            {"net", "use", unc, "<password>", "/user:" + qualifiedUser, "/persistent:yes"}};
  }
  // Dereferenced without a test: ApplySmbGlobalMapping lets a path through only after
  // hasServerAndShare has found a non-empty share name.
  auto share = shareOf(unc);
  std::string remote = "//" + share->server + "/" + share->share;
  std::string mountPoint = LocalFolderPath("\\\\" + share->server + "\\" + share->share);
  // connect relies on this order: args[1] is the mount point and args[3] the credentials option.
  // The password itself is not among the arguments, so they can be logged unchanged.
  std::vector<std::string> args{remote, mountPoint, "-o",
                                "credentials=" + credentialsFile(target).string()};
  std::vector<std::string> logged{"mount.cifs"};
  logged.insert(logged.end(), args.begin(), args.end());
  return {"mount.cifs", std::move(args), std::move(logged)};
}

platform::RunResult connect(const Tools& t, const ConnectCall& call, const std::string& unc) {
  if (t.set == ShareTools::Cifs) {
    std::error_code ec;
    // The mount point has to exist before mount.cifs runs; an existing folder is not an error.
    fs::create_directories(call.args[1], ec);
    if (ec) {
      platform::RunResult r;
      r.error = Error{ErrorCode::PermissionDenied, "mkdir " + call.args[1] + ": " + ec.message()};
      return r;
    }
    // Commas separate the options after -o, so a comma in the path would cut it short and turn the
    // rest into another option.
    if (call.args[3].find(',') != std::string::npos) {
      platform::RunResult r;
      r.error = Error{ErrorCode::InvalidArgument, "credentials path contains a comma: " + unc};
      return r;
    }
  }
  return t.run(kSmbToolLimit, call.program, call.args);
}

// "\\\\server\\share": two backslashes, a server name, a backslash and
// the start of a share name.
bool hasServerAndShare(std::string_view unc) {
  if (!unc.starts_with("\\\\")) return false;
  unc.remove_prefix(2);
  size_t sep = unc.find('\\');
  // Refuses an empty server name, a path that ends after the server, and a doubled backslash where
  // the share name should begin. "\\srv\d" passes, "\\srv" does not.
  return sep != 0 && sep != std::string_view::npos && sep + 1 < unc.size() && unc[sep + 1] != '\\';
}

}  // namespace

// An empty runner switches back to the platform's own tools, because tools() looks at the runner
// first.
void SetToolRunnerForTesting(ToolRunner runner, ShareTools set) {
  std::lock_guard lk(runnerMu);
  runnerOverride = std::move(runner);
  toolsOverride = set;
}

// The result begins with two backslashes for any input, and uncHost and shareOf cut them off
// without looking. "//srv/data/", "\srv\data" and "srv/data" all become "\\srv\data"; empty input
// leaves just the two backslashes.
std::string normalizeUnc(std::string_view path) {
  std::string s(util::Trim(path));
  std::ranges::replace(s, '/', '\\');
  if (!s.starts_with("\\\\")) {
    std::size_t start = s.find_first_not_of('\\');
    s = "\\\\" + (start == std::string::npos ? std::string() : s.substr(start));
  }
  while (s.size() > 2 && s.back() == '\\') s.pop_back();
  return s;
}

std::string uncHost(std::string_view path) {
  std::string rest = normalizeUnc(path).substr(2);
  return rest.substr(0, rest.find('\\'));
}

// A bare name is tied to the server: "anna" for "\\srv\data" becomes "srv\anna". Names that
// already carry a domain, and empty ones, come back trimmed but otherwise unchanged.
std::string qualifySmbUser(std::string_view unc, std::string_view user) {
  std::string u(util::Trim(user));
  if (u.empty() || u.find_first_of("\\@") != std::string::npos) return u;
  return uncHost(unc) + "\\" + u;
}

// Credentials are kept per host, not per share, so storing or dropping them for one share affects
// the others on the same server.
std::string cmdkeyTarget(std::string_view unc) {
  std::string host = uncHost(unc);
  return host.empty() ? normalizeUnc(unc) : host;
}

std::string netUseError(const platform::RunResult& r) {
  // A timeout is recognized by its message text, so platform::kTimedOut must stay the exact
  // message of such a result.
  if (r.error && r.error->message == platform::kTimedOut) {
    return "Zeitueberschreitung: Server nicht erreichbar oder Anmeldung haengt "
           "(Name/Firewall/Freigabe pruefen)";
  }
  std::string out = platform::FailureText(r);
  return out.empty() ? "SMB-Verbindung konnte nicht hergestellt werden" : out;
}

Result<std::string> ApplySmbGlobalMapping(std::string_view unc, std::string_view user,
                                          std::string_view password) {
  std::string normalized = normalizeUnc(unc);
  kLog.Info("SMB map start", {{"rawUnc", unc},
                              {"normalizedUnc", normalized},
                              {"rawUser", user},
                              {"passwordLen", password.size()}});
  // Checked before any command runs, so bad input leaves an existing connection untouched; the
  // credentials test below does the same.
  if (!hasServerAndShare(normalized)) {
    kLog.Error("SMB invalid UNC", {{"rawUnc", unc}, {"normalizedUnc", normalized}});
    return Fail(ErrorCode::InvalidArgument,
                "Ungueltiger Netzwerkpfad. Erwartetes Format: \\\\Server\\Freigabe");
  }
  if (util::Trim(user).empty() || password.empty()) {
    kLog.Error("SMB missing credentials",
               {{"userEmpty", util::Trim(user).empty()}, {"passwordLen", password.size()}});
    return Fail(ErrorCode::InvalidArgument, "Benutzername und Passwort sind erforderlich");
  }
  std::string qualified = qualifySmbUser(normalized, user);
  kLog.Info("SMB user qualified",
            {{"host", uncHost(normalized)},
             {"rawUser", user},
             {"qualifiedUser", qualified},
             {"alreadyQualified", util::Trim(user).find_first_of("\\@") != std::string_view::npos}});

  Tools t = tools();
  kLog.Info("SMB net use delete existing", {{"unc", normalized}});
  // Windows refuses a second connection to a server under a different user, so the old one goes
  // first. The result is ignored, since often there is nothing to drop.
  dropConnection(t, normalized);

  std::string target = cmdkeyTarget(normalized);
  dropCredentials(t, target);
  kLog.Info("SMB cmdkey add",
            {{"target", target}, {"user", qualified}, {"passwordLen", password.size()}});
  platform::RunResult stored = storeCredentials(t, target, qualified, password);
  if (stored.success) {
    kLog.Info("SMB cmdkey add ok", {{"target", target}});
  } else {
    // Only a warning on Windows, where net use receives the password directly. With mount.cifs
    // this failure becomes the result of the whole attempt below.
    kLog.Warn("cmdkey add failed", {{"detail", netUseError(stored)},
                                    {"target", target},
                                    {"stdout", stored.stdout_text},
                                    {"stderr", stored.stderr_text}});
  }

  ConnectCall call = connectCall(t.set, normalized, target, qualified, password);
  kLog.Info("SMB net use connect", {{"args", call.logged}});
  // Without its credentials file mount.cifs would ask on a terminal nobody sees.
  platform::RunResult connected =
      t.set == ShareTools::Cifs && !stored.success ? stored : connect(t, call, normalized);
  // mount.cifs has read the file by now; the mount keeps its own copy.
  if (t.set == ShareTools::Cifs) removeFile(credentialsFile(target));
  if (connected.success) {
    kLog.Info("SMB net use ok",
              {{"unc", normalized}, {"user", qualified}, {"stdout", connected.stdout_text}});
    return normalized;
  }
  std::string combined = netUseError(connected);
  kLog.Error("SMB net use failed", {{"unc", normalized},
                                    {"user", qualified},
                                    {"stdout", connected.stdout_text},
                                    {"stderr", connected.stderr_text},
                                    {"err", connected.error ? connected.error->message : ""},
                                    {"combined", combined}});
  // Keeps credentials that did not work from staying in the Windows store. With mount.cifs the
  // file has been removed above, and removing it again does nothing.
  dropCredentials(t, target);
  return Fail(ErrorCode::Unavailable, "SMB-Verbindung fehlgeschlagen: " + combined);
}

Result<std::string> ValidateSmbAccess(std::string_view unc, std::string_view user,
                                      std::string_view password, std::string_view probePath) {
  auto mapped = ApplySmbGlobalMapping(unc, user, password);
  if (!mapped) return mapped;
  std::string probe(util::Trim(probePath));
  // Without a probe path the root of the share is tested. A failed probe returns an error but
  // leaves the connection in place.
  std::string target = probe.empty() ? *mapped : absPath(probe).value_or(probe);
  if (auto ok = probeWriteDetail(LocalFolderPath(target)); !ok) {
    kLog.Error("SMB write probe failed",
               {{"target", target}, {"probePath", probe}, {"error", ok.error().message}});
    return Fail(ErrorCode::PermissionDenied, "Kein Schreibzugriff auf " + target);
  }
  kLog.Info("SMB write probe ok", {{"target", target}});
  return mapped;
}

std::optional<SmbConfig> LoadSmbConfig() {
  auto text = util::ReadFile(config::SmbConfigPath());
  if (!text) return std::nullopt;
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A key that is absent or holds something other than text reads as empty, so one bad entry does
  // not discard the whole config.
  auto str = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  SmbConfig c;
  c.Unc = std::string(util::Trim(str("unc")));
  c.User = std::string(util::Trim(str("user")));
  if (std::string stored = str("password"); !stored.empty()) {
    auto plain = platform::Unprotect(stored);
    // A password that cannot be unsealed stays empty while the other fields load;
    // EnsureSmbMappingOnBoot then does not try to connect.
    if (plain) c.Password = std::move(*plain);
  }
  auto conf = j.find("configured");
  c.Configured = conf != j.end() && conf->is_boolean() && conf->get<bool>();
  return c;
}

Result<> SaveSmbConfig(std::string_view unc, std::string_view user, std::string_view password) {
  // Sealed before the file is touched, so a failure here leaves the previously saved config as it
  // was.
  auto sealed = platform::Protect(password);
  if (!sealed) {
    return Fail(ErrorCode::Internal,
                "Passwort konnte nicht geschuetzt werden: " + sealed.error().message);
  }
  ordered_json j{{"unc", trimSeparators(unc)},
                 {"user", std::string(util::Trim(user))},
                 {"password", *sealed},
                 {"configured", true}};
  if (std::string now = util::NowISO(); !now.empty()) j["updatedAt"] = now;
  fs::path path = config::SmbConfigPath();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return util::AtomicWriteFile(path, DumpJSON(j, 2),
                               fs::perms::owner_read | fs::perms::owner_write);
}

void ClearSmbConfig() {
  removeFile(config::SmbConfigPath());
}

json PublicSmbStatus() {
  auto c = LoadSmbConfig();
  if (!c) return json{{"configured", false}, {"unc", nullptr}, {"user", nullptr}};
  auto orNull = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
  // A saved flag alone is not enough: server path and user must be there too. The password is
  // neither returned nor part of the test.
  return json{{"configured", c->Configured && !c->Unc.empty() && !c->User.empty()},
              {"unc", orNull(c->Unc)},
              {"user", orNull(c->User)}};
}

BootMapping EnsureSmbMappingOnBoot() {
  auto c = LoadSmbConfig();
  // Nothing to do is not a failure: an incomplete config returns a default BootMapping without
  // running a command.
  if (!c || !c->Configured || c->Unc.empty() || c->User.empty() || c->Password.empty()) return {};
  auto mapped = ApplySmbGlobalMapping(c->Unc, c->User, c->Password);
  if (!mapped) return {.applied = false, .error = mapped.error()};
  return {.applied = true};
}

void ClearSmbMapping() {
  // Read before ClearSmbConfig deletes the file, which is where the share to disconnect is
  // recorded. The file is removed even when it names no share.
  if (auto c = LoadSmbConfig(); c && !c->Unc.empty()) {
    Tools t = tools();
    std::string normalized = normalizeUnc(c->Unc);
    dropConnection(t, normalized);
    dropCredentials(t, cmdkeyTarget(normalized));
  }
  ClearSmbConfig();
}

std::string LocalFolderPath(std::string_view path) {
  if (uncPathsOpen() || !IsUncPath(path)) return std::string(path);
  std::string normalized = normalizeUnc(path);
  // Server and share first (lower case: Windows names are case-insensitive),
  // then the rest; "." and ".." never climb above the share.
  std::vector<std::string> parts;
  // Counts how many of server and share have been seen. With "/m" as mount root,
  // "\\SRV\Daten\A\..\B" becomes "/m/srv/daten/B": the first two parts are lowered, "A" is dropped
  // again by "..", and "B" keeps its case.
  std::size_t fixed = 0;
  std::string_view rest = std::string_view(normalized).substr(2);
  while (!rest.empty()) {
    std::size_t sep = rest.find('\\');
    std::string part(rest.substr(0, sep));
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Pops only parts beyond server and share; a ".." that would go higher is ignored.
      if (parts.size() > fixed && fixed == 2) parts.pop_back();
      continue;
    }
    if (fixed < 2) {
      part = util::ToLower(part);
      ++fixed;
    }
    parts.push_back(std::move(part));
  }
  fs::path local = mountRoot();
  for (const auto& p : parts) local /= p;
  return local.string();
}

// Works on its own copy, so the caller's config keeps the share paths that are saved and shown.
Config LocalFolders(Config cfg) {
  for (std::string* folder : {&cfg.GdtFolder, &cfg.WatchFolder, &cfg.ProcessedFolder, &cfg.OutboundFolder,
                              &cfg.OutboundProcessedFolder, &cfg.AbrechnungFolder}) {
    *folder = LocalFolderPath(*folder);
  }
  return cfg;
}

std::string UncFromLocalPath(std::string_view path) {
  if (uncPathsOpen()) return std::string(path);
  std::string trimmed(util::Trim(path));
  // Compares the text of the paths without touching the disk, so it also works while the share is
  // not mounted.
  fs::path rel = fs::path(trimmed).lexically_normal().lexically_relative(mountRoot().lexically_normal());
  // A relative path that begins with ".." lies outside the mount root, and such a path is returned
  // trimmed but otherwise as given.
  if (trimmed.empty() || rel.empty() || *rel.begin() == "..") return trimmed;
  std::string unc = "\\\\";
  bool first = true;
  // Joins the parts below the root: with "/m" as root, "/m/srv/daten/B" gives "\\srv\daten\B".
  // Server and share stay in the lower case that LocalFolderPath gave them.
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    if (!first) unc += '\\';
    unc += part.string();
    first = false;
  }
  return unc;
}

}  // namespace orvo::sync
