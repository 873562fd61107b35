#include <windows.h>

#include <atomic>

#include "platform/shutdown_signal.h"

namespace orvo::platform {

namespace {

// The console calls its handlers without a context: the one live signal.
std::atomic<std::stop_source*> liveSignal{nullptr};

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (std::stop_source* s = liveSignal.load()) s->request_stop();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

ShutdownSignal::ShutdownSignal() {
  liveSignal.store(&source_);
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

ShutdownSignal::~ShutdownSignal() {
  ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
  liveSignal.store(nullptr);
}

}  // namespace orvo::platform
