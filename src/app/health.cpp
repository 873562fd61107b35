#include "app/commands.h"
#include "core/config.h"
#include "httpapi/json_io.h"
#include "sync/config.h"

namespace orvo::app {

void healthHandler(const http::Request&, http::ResponseWriter& w) {
  sync::Config cfg = sync::LoadConfig();
  httpapi::WriteJSON(w, 200,
                     json{{"ok", true},
                          {"version", config::ReadLocalVersion(config::OrvoHome())},
                          {"syncEnabled", cfg.Enabled},
                          {"setupCompleted", cfg.SetupCompleted}});
}

}  // namespace orvo::app
