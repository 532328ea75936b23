// The signals that the serving loop takes itself, on POSIX systems: the
// stops (SIGTERM, SIGINT, SIGUSR1) and a reload (SIGHUP). Used by
// connections-posix.cc.
#pragma once

#include <signal.h>

namespace Platform {

// The stop signals alone, and with SIGHUP.
sigset_t StopSignals();
sigset_t StopAndReloadSignals();

// Catches the stops and SIGHUP, ignores SIGPIPE, and blocks the stops and
// SIGHUP everywhere but inside the loop's wait, so that neither interrupts a
// request: each is seen when the loop waits next, or, when the wait finds
// something ready at once, taken from the pending ones by TakePendingSignals.
// Sets `waiting` to the mask to wait with; false, after a line, when the
// system refused.
bool CatchStopAndReloadSignals(sigset_t& waiting);

// Takes a stop or a reload that came while connections were being served
// from the pending signals. The wait lets a blocked signal in only when
// nothing is ready: under a steady stream of connections something always
// is, and the signal would stay pending for as long as the stream lasts.
void TakePendingSignals();

// Whether a stop has come.
bool StopAsked();
// Whether a reload has come since the last call.
bool TakeReloadAsked();

}  // namespace Platform
