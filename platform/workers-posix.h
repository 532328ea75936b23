// Several processes on the listening sockets, on POSIX systems: a supervisor
// that starts the workers, starts a new one when one ends unexpectedly, and
// passes a stop on to them. Used by connections-posix.cc.
#pragma once

#include <signal.h>

#include <cstddef>

#include "platform/connections.h"

namespace Platform {

// How many processes serve the listening socket, from GLYPHOR_PROCESSES:
// a number from 1 to 256, or "auto" for one per processor the process may
// run on. Unset or empty: 1. A value it cannot take is said on standard
// error, and is 1.
size_t WorkersWanted();

// What SuperviseWorkers returns in each process.
enum class Supervised {
  kWorker,   // in a worker, which then serves the listening sockets
  kStopped,  // in the supervisor, once every worker has ended
  kFailed,   // in the supervisor, which could not watch its workers (said)
};

// Forks `count` workers, each a copy of this process at the point of the
// call. A worker serves the listening sockets and ends when told to stop or
// when the supervisor has gone. The supervisor returns once every worker
// has ended: after a stop (SIGTERM, SIGINT or SIGUSR1, which it passes on to
// each worker), or when the last one ended with status 0. `stops` are the stop signals, blocked on
// entry. Each worker is told its number through `events.serving`, and the supervisor says through
// `events.replaced` which worker ended unexpectedly.
Supervised SuperviseWorkers(size_t count, const sigset_t& stops, const ConnectionEvents& events);

}  // namespace Platform
