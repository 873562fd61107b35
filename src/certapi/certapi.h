#pragma once
// Terminal enrollment: /cert-exists checks the stored credential with the
// backend, /register-certificate enrolls the terminal with a setup token.

#include <functional>

#include "net/http.h"
#include "net/router.h"

namespace orvo::certapi {

// What enrollment needs from modules built above it. Empty hooks answer false
// and do nothing.
struct Hooks {
  // Whether the station setup is complete ("t2medSetup" of /cert-exists).
  std::function<bool()> setupExists;
  // Called once a terminal is registered and its credential saved, before
  // the reply; it must not block: it starts the sending of the terminal
  // errors that queued up before enrollment as a background task.
  std::function<void()> onRegistered;
};

// Registers /cert-exists and /register-certificate, each behind the
// local-only guard.
void Register(http::Router& mux, Hooks hooks = {});

// The unguarded handlers.
http::Handler CertExists(Hooks hooks);
http::Handler RegisterCertificate(Hooks hooks);

}  // namespace orvo::certapi
