/*
 * Answers health requests with status 200 and a JSON body, loading the sync configuration on each
 * request while the version stays as captured when the handler was built.
 */
#include "app/commands.h"
#include "httpapi/json_io.h"
#include "sync/config.h"

namespace orvo::app {

http::Handler healthHandler(std::string version) {
  return [version = std::move(version)](const http::Request&, http::ResponseWriter& w) {
    sync::Config cfg = sync::LoadConfig();
    httpapi::WriteJSON(w, 200,
                       json{{"ok", true},
                            {"version", version},
                            {"syncEnabled", cfg.Enabled},
                            {"setupCompleted", cfg.SetupCompleted}});
  };
}

}  // namespace orvo::app
