/*
 * Builds the SIGINT and SIGTERM set, blocks it for this thread and those started later, and
 * ignores SIGPIPE.
 */
#include "lifecycle/stop_signals.h"

#include <pthread.h>

namespace quorvel::lifecycle {

sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop_signals;
}

}  // namespace quorvel::lifecycle
