// How long an HTTP client may keep a connection without moving it on, on
// POSIX systems: the deadlines of each HTTP connection, which the connection
// loop (connection_loop-posix.cc) waits for and closes connections at. A FastCGI
// connection belongs to a web server, and has none.
#pragma once

#include <cstddef>
#include <vector>

namespace Platform {

// Reads the settings, in seconds: GLYPHOR_HTTP_REQUEST_TIMEOUT (60), how
// long a request may take to arrive from its first byte (a new connection's
// first request too); GLYPHOR_HTTP_KEEPALIVE_TIMEOUT (75), how long a kept
// connection may wait for its next request; GLYPHOR_HTTP_SEND_TIMEOUT (60),
// how long a client may leave an answer unread. A value that cannot be taken
// is said on standard error, and its default used.
void ReadHttpTimeouts();

// A connection was accepted: an HTTP one gets its first deadline.
void StartDeadline(size_t id, bool http);
// Bytes arrived on the connection and were handled: `idle` whether no
// request is in progress on it now, `pending` whether an answer waits to go
// out.
void NoteReceived(size_t id, bool idle, bool pending);
// The connection's socket took bytes of its answer; `pending` whether some
// are left.
void NoteSent(size_t id, bool idle, bool pending);
void ForgetDeadline(size_t id);

// Milliseconds to wait at most for the nearest deadline (it may come later),
// or -1 for none.
int MillisecondsToDeadline();
// The connections whose deadline has passed, their deadlines forgotten: the
// caller closes them.
std::vector<size_t> PassedDeadlines();

}  // namespace Platform
