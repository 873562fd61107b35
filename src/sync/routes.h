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
void setupExists(const http::Request& req, http::ResponseWriter& w);
void postSmb(const http::Request& req, http::ResponseWriter& w);
void pickFolder(const http::Request& req, http::ResponseWriter& w);

// The work the routes start after a saved configuration; empty ones do
// nothing.
struct RouteExtensions {
  // Called after a completed setup is saved; starts the report as a
  // background task of the caller's task group and returns at once.
  std::function<void()> reportSetupSnapshot;
  // Which runtime a saved configuration reloads (default: the process's).
  std::function<void()> reload;
};
void SetRouteExtensions(RouteExtensions extensions);

}  // namespace orvo::sync
