#pragma once
// How the long-lived roles (the engine service, the launcher) take an
// interrupt or a termination request: blocked in every thread, and waited
// for by one thread of their own.

#include <signal.h>

namespace quorvel::lifecycle {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards) and ignores SIGPIPE; call first, before any thread.
// Returns the set to wait for with sigwait().
sigset_t block_stop_signals();

}  // namespace quorvel::lifecycle
