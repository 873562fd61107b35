#pragma once
// The local routes under /t2med/ that the kiosk UI drives: the four setup
// steps and the self-check-in.

#include "core/tasks.h"
#include "net/http.h"
#include "net/router.h"

namespace orvo::t2med {

// Adds /t2med/ behind the local-only guard. A completed setup starts the
// setup-completed hook in tasks.
void Register(http::Router& mux, TaskGroup& tasks);

// The dispatcher: exact path and method, else 404 {"error": "Not found"}.
void handle(const http::Request& req, http::ResponseWriter& w, TaskGroup& tasks);

}  // namespace orvo::t2med
