/*
 * Hands the supervisor a shutdown signal's stop token, then returns 0.
 */
#include "app/commands.h"
#include "platform/shutdown_signal.h"
#include "supervisor/watchdog.h"

namespace orvo::app {

int runWatchdog() {
  platform::ShutdownSignal signal;
  supervisor::Run(signal.token());
  return 0;
}

}  // namespace orvo::app
