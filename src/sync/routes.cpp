/*
 * Answers the sync routes as JSON. handle picks a handler by exact path and method, and the
 * handlers that change settings follow one order: read the body, check, save, then reload the
 * runtime, so a refused request does not disturb the running sync. Bodies are read leniently, with
 * missing or mistyped fields treated as absent. The installed RouteExtensions are the only state
 * kept here; they sit in a Hook and are copied out before use.
 */
#include "sync/routes.h"


#include <map>

#include "httpapi/json_io.h"
#include "sync/abrechnung.h"
#include "sync/config.h"
#include "core/hook.h"
#include "core/logx.h"
#include "core/util.h"
#include "sync/discovery.h"
#include "sync/folders.h"
#include "sync/ruecksatz.h"
#include "sync/runtime.h"
#include "sync/smb.h"
#include "sync/snapshot.h"
#include "sync/status.h"

namespace orvo::sync {

namespace {

const logx::Logger kLog("orvo-sync");

Hook<RouteExtensions> routeExtensions;
RouteExtensions extensions() {
  return routeExtensions.Get();
}

void notFound(http::ResponseWriter& w) {
  httpapi::WriteJSON(w, 404, json{{"error", "Not found"}});
}

void fail(http::ResponseWriter& w, int status, const std::string& message) {
  httpapi::WriteJSON(w, status, json{{"ok", false}, {"error", message}});
}

// An installed reload replaces the default one; the two never both run.
void reloadRuntime(const RouteExtensions& ext) {
  if (ext.reload) {
    ext.reload();
  } else {
    ReloadRuntime();
  }
}

// The request's JSON object; anything else counts as an empty object.
json decodeObject(const http::Request& req) {
  json body = json::object();
  // The body is reset after a failed decode, so nothing half-read is used. To the handlers, an
  // unreadable body looks the same as an empty object.
  if (!httpapi::DecodeJSON(req, body) || !body.is_object()) body = json::object();
  return body;
}

// A value of another type counts as missing: a password sent as the number 123 gives an empty
// string.
std::string bodyText(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void SetRouteExtensions(RouteExtensions e) {
  routeExtensions.Set(std::move(e));
}

// A known path with the wrong method also ends in the 404, for example GET on /sync/smb.
void handle(const http::Request& req, http::ResponseWriter& w) {
  const std::string& p = req.path;
  const std::string& m = req.method;
  if (p == "/sync/config" && m == "GET") return getConfig(req, w);
  if (p == "/sync/config" && m == "POST") return postConfig(req, w);
  if (p == "/sync/status" && m == "GET") return getStatus(req, w);
  if (p == "/sync/setup-exists" && m == "POST") return setupExists(req, w);
  if (p == "/sync/smb/status" && m == "GET") return httpapi::WriteJSON(w, 200, PublicSmbStatus());
  if (p == "/sync/smb" && m == "POST") return postSmb(req, w);
  if (p == "/sync/pick-folder" && m == "POST") return pickFolder(req, w);
  notFound(w);
}

void getStatus(const http::Request&, http::ResponseWriter& w) {
  // Members in key order; the billing and return-record objects keep their
  // own member order.
  std::map<std::string, ordered_json> members;
  // Kept in a named variable because items() refers to the object it iterates. The runtime members
  // go in first, so "abrechnung" and "ruecksatz" set below would replace members of the same name.
  json runtime = RuntimeStatusJSON(PublicRuntimeStatus());
  for (auto& [k, v] : runtime.items()) members[k] = v;
  members["abrechnung"] = AbrechnungStatusJSON(PublicAbrechnungStatus());
  members["ruecksatz"] = RuecksatzStatusJSON(PublicRuecksatzStatus());
  ordered_json body = ordered_json::object();
  // The map iterates in key order and ordered_json keeps the order of insertion, which together
  // give the sorted reply.
  for (auto& [k, v] : members) body[k] = std::move(v);
  httpapi::WriteJSON(w, 200, body);
}

void getConfig(const http::Request&, http::ResponseWriter& w) {
  json body = json(ConfigObject(LoadConfig()));
  body["smb"] = PublicSmbStatus();
  httpapi::WriteJSON(w, 200, body);
}

void postConfig(const http::Request& req, http::ResponseWriter& w) {
  json body = decodeObject(req);

  // Starts from the stored configuration, so a body without a boolean "enabled" leaves that
  // setting as it was.
  Config cfg = LoadConfig();
  if (auto it = body.find("enabled"); it != body.end() && it->is_boolean())
    cfg.Enabled = it->get<bool>();
  applySetupKeys(body, cfg);
  // Set on every save, whatever the body says.
  cfg.UploadEnabled = true;

  // The outbound checks wait until setup is completed and sync is enabled, so an unfinished setup
  // can be saved without an outbound folder. The drive letter check below applies in every case.
  if (cfg.SetupCompleted && cfg.Enabled) {
    if (auto ok = ValidateOutboundSetup(cfg); !ok) return fail(w, 400, ok.error().message);
  }
  if (auto ok = validateConfigPaths(cfg); !ok) return fail(w, 400, ok.error().message);
  if (auto saved = SaveConfig(cfg); !saved) {
    // The config in this reply is the one that could not be saved.
    return httpapi::WriteJSON(
        w, 500,
        json{{"ok", false}, {"error", saved.error().message}, {"config", ConfigObject(cfg)}});
  }

  // One copy serves both calls, so reload and report come from the same set even if
  // SetRouteExtensions runs in between.
  auto ext = extensions();
  reloadRuntime(ext);
  if (cfg.SetupCompleted && ext.reportSetupSnapshot) ext.reportSetupSnapshot();
  httpapi::WriteJSON(w, 200, json{{"ok", true}, {"config", ConfigObject(cfg)}});
}

void setupExists(const http::Request&, http::ResponseWriter& w) {
  Config cfg = LoadConfig();
  if (cfg.SetupCompleted) return httpapi::WriteJSON(w, 200, json{{"result", {{"exists", true}}}});
  // Asked only while the completed flag is unset. A hit sets the flag and tries to store it; the
  // answer is the same whether or not the save succeeds.
  if (StationSetupExists()) {
    cfg.SetupCompleted = true;
    (void)SaveConfig(cfg);
    return httpapi::WriteJSON(w, 200, json{{"result", {{"exists", true}, {"migrated", true}}}});
  }
  httpapi::WriteJSON(w, 200, json{{"result", {{"exists", false}}}});
}

void postSmb(const http::Request& req, http::ResponseWriter& w) {
  json body = decodeObject(req);
  std::string unc(util::Trim(bodyText(body, "unc")));
  std::string user(util::Trim(bodyText(body, "user")));
  std::string probePath(util::Trim(bodyText(body, "probePath")));
  // Not trimmed, unlike the other fields, because spaces can be part of a password. The log
  // entries carry only its length.
  std::string password = bodyText(body, "password");
  kLog.Info("SMB POST /sync/smb", {{"unc", unc},
                                   {"user", user},
                                   {"passwordLen", password.size()},
                                   {"probePath", probePath}});
  if (unc.empty() || user.empty() || password.empty()) {
    kLog.Error("SMB POST missing fields", {{"uncEmpty", unc.empty()},
                                           {"userEmpty", user.empty()},
                                           {"passwordLen", password.size()}});
    return fail(w, 400, "unc, user und password sind erforderlich");
  }
  // Access is proven before anything is stored. From here on the returned path is used instead of
  // the one sent, for saving, discovery and the reply.
  auto mapped = ValidateSmbAccess(unc, user, password, probePath);
  if (!mapped) {
    kLog.Error("SMB setup failed", {{"error", mapped.error().message}});
    return fail(w, 422, mapped.error().message);
  }
  kLog.Info("SMB setup succeeded", {{"mappedUnc", *mapped}, {"user", user}});
  if (auto saved = SaveSmbConfig(*mapped, user, password); !saved) {
    return fail(w, 422, saved.error().message);
  }
  json suggestions = json::object();
  json subfolders = json::array();
  // Discovery is optional: the credentials are already saved, so a failure only logs a warning and
  // the reply is still 200.
  if (auto found = DiscoverSyncFolderSuggestions(*mapped); found) {
    suggestions = found->suggestions;
    // null means the search ran and found no subfolders, while an empty array means discovery
    // failed.
    subfolders = found->subfolders.empty() ? json(nullptr) : json(found->subfolders);
  } else {
    kLog.Warn("SMB folder discovery skipped", {{"error", found.error().message}});
  }
  // Must follow SaveSmbConfig, so that the reload happens with the new access data stored.
  reloadRuntime(extensions());
  httpapi::WriteJSON(w, 200,
                     json{{"ok", true},
                          {"unc", *mapped},
                          {"user", user},
                          {"suggestions", suggestions},
                          {"subfolders", subfolders}});
}

void pickFolder(const http::Request& req, http::ResponseWriter& w) {
  json body = decodeObject(req);
  // The trimmed view points into a temporary string, which lives until the call returns.
  PickResult picked = PickFolderNative(util::Trim(bodyText(body, "initialPath")));
  // Cancelling is a normal answer, 200 with a null path; only a failed dialog leaves the switch
  // and gives 500. The outcome decides whether text holds the path or the error message.
  switch (picked.outcome) {
    case PickResult::Outcome::Picked:
      return httpapi::WriteJSON(w, 200, json{{"path", picked.text}});
    case PickResult::Outcome::Cancelled:
      return httpapi::WriteJSON(w, 200, json{{"path", nullptr}, {"cancelled", true}});
    case PickResult::Outcome::Failed:
      break;
  }
  httpapi::WriteJSON(w, 500, json{{"path", nullptr}, {"error", picked.text}});
}

}  // namespace orvo::sync
