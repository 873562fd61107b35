#include "app/commands.h"
#include "app/signals.h"
#include "supervisor/watchdog.h"

namespace orvo::app {

int runWatchdog() {
  ShutdownSignal signal;
  supervisor::Run(signal.token());
  return 0;
}

}  // namespace orvo::app
