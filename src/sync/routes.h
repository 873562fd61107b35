#pragma once
// The local routes under "/sync/" with which the kiosk UI sets up and
// watches the folder sync.

#include <functional>

#include "core/json.h"
#include "net/http.h"
#include "net/router.h"

namespace orvo::sync {

// The dispatcher of the prefix; anything unknown answers 404 "Not found".
void handle(const http::Request& req, http::ResponseWriter& w);

void getStatus(const http::Request& req, http::ResponseWriter& w);
void getConfig(const http::Request& req, http::ResponseWriter& w);
void postConfig(const http::Request& req, http::ResponseWriter& w);

// Members that other parts of the sync add to the answers, and the work they
// start after a saved configuration; empty ones add nothing.
struct RouteExtensions {
  std::function<json()> smbStatus;                  // the "smb" member of GET /sync/config
  // Called after a completed setup is saved; starts the report as a
  // background task of the caller's task group and returns at once.
  std::function<void()> reportSetupSnapshot;
  // Which runtime a saved configuration reloads (default: the process's).
  std::function<void()> reload;
};
void SetRouteExtensions(RouteExtensions extensions);

}  // namespace orvo::sync
