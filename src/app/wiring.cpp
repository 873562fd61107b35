#include "app/wiring.h"

#include "certapi/certapi.h"
#include "cloud/cert.h"
#include "cloud/identity.h"
#include "cloud/proxy.h"
#include "outbox/outbox.h"
#include "sync/delivery.h"
#include "sync/runtime.h"
#include "t2med/config.h"
#include "t2med/pin.h"
#include "t2med/terminal_error.h"

namespace orvo::app {

void InstallHooks() {
  sync::RegisterOutboxKinds();
  t2med::RegisterOutboxKinds();
  sync::SetTokenSource([] { return cert::LoadToken(); });
  identity::SetPurgeHooks({.deleteT2medConfig = [] { t2med::DeleteConfig(); }});
  // Failures that the cloud should hear about go through the outbox.
  TerminalErrorReporter queue = [](const TerminalErrorReport& r) { t2med::QueueTerminalError(r); };
  t2med::SetTerminalErrorReporter(queue);
  sync::SetTerminalErrorReporter(queue);
}

void RegisterEnrollmentAndProxy(http::Router& mux, TaskGroup& tasks) {
  certapi::Register(mux, {.setupExists = [] { return t2med::SetupExists(); },
                          .onRegistered = [&tasks] {
                            tasks.Spawn("flush terminal errors", [](std::stop_token) { t2med::FlushTerminalErrors(); });
                          }});
  proxy::Register(mux);
}

void StartOutboxWorker(std::stop_token stop) { outbox::Start(stop, outbox::kDefaultInterval); }
void StopOutboxWorker() { outbox::Stop(); }

}  // namespace orvo::app
