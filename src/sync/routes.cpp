#include "sync/routes.h"


#include <map>

#include "httpapi/json_io.h"
#include "sync/abrechnung.h"
#include "sync/config.h"
#include "sync/folders.h"
#include "sync/ruecksatz.h"
#include "core/hook.h"
#include "sync/runtime.h"
#include "sync/status.h"

namespace orvo::sync {

namespace {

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

}  // namespace

void SetRouteExtensions(RouteExtensions e) {
  routeExtensions.Set(std::move(e));
}

void handle(const http::Request& req, http::ResponseWriter& w) {
  const std::string& p = req.path;
  const std::string& m = req.method;
  if (p == "/sync/config" && m == "GET") return getConfig(req, w);
  if (p == "/sync/config" && m == "POST") return postConfig(req, w);
  if (p == "/sync/status" && m == "GET") return getStatus(req, w);
  notFound(w);
}

void getStatus(const http::Request&, http::ResponseWriter& w) {
  // Members in key order; the billing and return-record objects keep their
  // own member order.
  std::map<std::string, ordered_json> members;
  json runtime = RuntimeStatusJSON(PublicRuntimeStatus());
  for (auto& [k, v] : runtime.items()) members[k] = v;
  members["abrechnung"] = AbrechnungStatusJSON(PublicAbrechnungStatus());
  members["ruecksatz"] = RuecksatzStatusJSON(PublicRuecksatzStatus());
  ordered_json body = ordered_json::object();
  for (auto& [k, v] : members) body[k] = std::move(v);
  httpapi::WriteJSON(w, 200, body);
}

void getConfig(const http::Request&, http::ResponseWriter& w) {
  json body = json(ConfigObject(LoadConfig()));
  auto ext = extensions();
  body["smb"] = ext.smbStatus ? ext.smbStatus()
                              : json{{"configured", false}, {"unc", nullptr}, {"user", nullptr}};
  httpapi::WriteJSON(w, 200, body);
}

void postConfig(const http::Request& req, http::ResponseWriter& w) {
  json body = json::object();
  if (!httpapi::DecodeJSON(req, body) || !body.is_object()) body = json::object();

  Config cfg = LoadConfig();
  if (auto it = body.find("enabled"); it != body.end() && it->is_boolean())
    cfg.Enabled = it->get<bool>();
  applySetupKeys(body, cfg);
  cfg.UploadEnabled = true;

  if (cfg.SetupCompleted && cfg.Enabled) {
    if (auto ok = ValidateOutboundSetup(cfg); !ok) return fail(w, 400, ok.error().message);
  }
  if (auto ok = validateConfigPaths(cfg); !ok) return fail(w, 400, ok.error().message);
  if (auto saved = SaveConfig(cfg); !saved) {
    return httpapi::WriteJSON(
        w, 500,
        json{{"ok", false}, {"error", saved.error().message}, {"config", ConfigObject(cfg)}});
  }

  auto ext = extensions();
  if (ext.reload) {
    ext.reload();
  } else {
    ReloadRuntime();
  }
  if (cfg.SetupCompleted && ext.reportSetupSnapshot) ext.reportSetupSnapshot();
  httpapi::WriteJSON(w, 200, json{{"ok", true}, {"config", ConfigObject(cfg)}});
}

}  // namespace orvo::sync
