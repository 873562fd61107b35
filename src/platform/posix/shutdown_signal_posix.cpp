/*
 * Turns SIGINT and SIGTERM into a stop request on source_. The constructor blocks the signals
 * before it starts the waiter, because threads inherit the mask and sigwait needs them blocked;
 * threads that already exist keep their own mask.
 */
#include "platform/shutdown_signal.h"

#include <pthread.h>
#include <signal.h>

namespace orvo::platform {

ShutdownSignal::ShutdownSignal() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // used only to wake the waiter on release
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::jthread([this, set](std::stop_token own) {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (own.stop_requested()) return;
      if (sig == SIGINT || sig == SIGTERM) {
        source_.request_stop();
        return;
      }
    }
  });
}

ShutdownSignal::~ShutdownSignal() {
  if (waiter_.joinable()) {
    // The stop must be requested before the signal, as the woken waiter checks it to tell release
    // from a stray SIGUSR1.
    waiter_.request_stop();
    pthread_kill(waiter_.native_handle(), SIGUSR1);
  }
}

}  // namespace orvo::platform
