#include "app/wiring.h"

#include "outbox/outbox.h"

namespace orvo::app {

void InstallHooks() {}

void RegisterEnrollmentAndProxy(http::Router&) {}

void StartOutboxWorker(std::stop_token stop) { outbox::Start(stop, outbox::kDefaultInterval); }

}  // namespace orvo::app
