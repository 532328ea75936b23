// The connection loop on POSIX systems: one process's connections, accepted
// on the listening sockets (listeners-posix.h) and served from one wait at a
// time, HTTP ones within their deadlines (http_timeouts-posix.h). Used by
// connections-posix.cc; implements LettingConnectionsGo (connections.h).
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

// In a process just forked from one that served: waits on an epoll instance
// of its own from now on (a forked copy shares its parent's, and each would
// see the other's connections). False, with errno, when it cannot have one.
bool WaitApartAfterFork();

// Waits until a connection or a listener is ready, or a signal comes, and
// serves what is ready. False when waiting has failed for good, with errno.
bool WaitAndDispatch();

// After a reload: no new connection is taken, and the listening sockets of
// this process are closed (the program started again has its own copies, and
// their queues stay as they are). Each connection is closed right after an
// answer when nothing is left to answer on it; one with no request in
// progress is left open for a grace, and closed then when nothing has
// arrived on it.
void Retire();
bool Retired();

// After a stop: every connection waiting in the listen queues is accepted,
// then the listening sockets are closed, and the connections are served as
// after a reload, with a shorter grace, until a last grace has passed.
void Stop();

// Whether the process has retired or is stopping, and its last connection
// has ended.
bool Ended();

// Closes every connection without reading from it or writing to it: another
// process serves them.
void LeaveConnections();

// What was answered goes out, as long as the readers take it (after a stop,
// within its last grace).
void FinishSending();

}  // namespace Platform
