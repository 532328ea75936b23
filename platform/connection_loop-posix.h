// The connection loop on POSIX systems: one process's connections, accepted
// on the listening sockets (listeners-posix.h) and served from one wait at a
// time. Used by connections-posix.cc.
#pragma once

#include <signal.h>

#include <cstddef>

#include "platform/connections.h"

namespace Platform {

// Readies the loop: `events` and `max_connections` as ServeConnections takes
// them, `waiting` the signal mask to wait with. `shared` says that the
// process is one of several workers on the listeners. False, after a line,
// when the system refused.
bool StartConnectionLoop(const ConnectionEvents& events, size_t max_connections,
                         const sigset_t& waiting, bool shared);

// Waits until a connection or a listener is ready, or a signal comes, and
// serves what is ready. False when waiting has failed for good, with errno.
bool WaitAndDispatch();

// After a reload: no new connection is taken, and the listening sockets of
// this process are closed (the new program has its own copies). The kept
// connections are served as before for a grace, then closed as their
// requests end.
void Retire();
// Whether the process has retired, and whether its last connection has
// ended since.
bool Retired();
bool RetiredAndDone();

// Closes every connection without reading from it or writing to it: another
// process serves them.
void LeaveConnections();

// After a stop: what was answered goes out, as long as the readers take it.
void FinishSending();

}  // namespace Platform
