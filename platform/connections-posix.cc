// FastCGI and HTTP connections on POSIX systems: the listening sockets of
// listeners-posix.cc (TCP over IPv4 or IPv6, or Unix sockets: standard
// input, those systemd passed, the program's own), served by the connection
// loop in one process or in each of several workers (GLYPHOR_PROCESSES),
// with the stop and reload signals, and the steps of a reload.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <string>

#include "platform/connection_loop-posix.h"
#include "platform/connections.h"
#include "platform/descriptor_limit-posix.h"
#include "platform/http_timeouts-posix.h"
#include "platform/listeners-posix.h"
#include "platform/peer_filter-posix.h"
#include "platform/platform.h"
#include "platform/reload-posix.h"
#include "platform/signals-posix.h"
#include "platform/standard_descriptors-posix.h"
#include "platform/workers-posix.h"

namespace Platform {

namespace {

// A reload in a process alone: a copy of it, out of the way of this
// process's parent (which may be systemd, which keeps the process's id),
// finishes the connections it has as the old generation, and this process
// starts the program file again on the same sockets.
void RestartKeepingConnections() {
  const pid_t copy = fork();
  if (copy < 0) {
    Say(std::string("reload: cannot fork: ") + strerror(errno) + "; it goes on as it is");
    return;
  }
  if (copy == 0) {
    // The old generation waits apart from this process, which goes on with
    // the connections if it cannot.
    if (!WaitApartAfterFork()) _exit(1);
    const pid_t old_generation = fork();
    if (old_generation != 0) _exit(old_generation < 0 ? 1 : 0);
    Retire();
    return;
  }
  int status = 0;
  while (waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Say("reload: cannot start the old generation; it goes on as it is");
    return;
  }
  StartProgramAgain();
  // The program did not start: the old generation serves the connections,
  // and this process leaves them (without a byte read) and serves new ones.
  LeaveConnections();
}

// Every listener without blocking: several processes may share one, and a
// process that lost the race for a connection must not block in accept.
bool MakeListenersNonBlocking() {
  for (int listener : ListeningSockets()) {
    const int flags = fcntl(listener, F_GETFL);
    if (flags < 0 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
      Say("cannot make listening socket " + std::to_string(listener) +
          " non-blocking: " + strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

int ServeConnections(const ConnectionEvents& events, size_t max_connections) {
  sigset_t waiting;
  if (!CatchStopAndReloadSignals(waiting) || !MakeListenersNonBlocking()) return EX_OSERR;
  NoteProgramPath();
  FillClosedStandardDescriptors();
  // Said once, before any worker starts.
  ReadAllowedPeers();
  ReadHttpTimeouts();
  MakeRoomForConnections(max_connections);
  const size_t workers = WorkersWanted();
  if (events.processes) events.processes(workers);
  if (workers > 1) {
    const Supervised supervised = SuperviseWorkers(workers, StopSignals(), events);
    if (supervised != Supervised::kWorker) return supervised == Supervised::kStopped ? 0 : EX_OSERR;
  } else if (events.serving) {
    events.serving(0);
  }
  if (!StartConnectionLoop(events, max_connections, waiting, workers > 1)) return EX_OSERR;
  for (;;) {
    TakePendingSignals();
    if (StopAsked()) Stop();
    if (TakeReloadAsked() && !StopAsked() && !Retired()) {
      // A worker leaves the restart to its supervisor.
      if (workers > 1)
        Retire();
      else
        RestartKeepingConnections();
    }
    if (Ended()) break;
    if (!WaitAndDispatch()) {
      const int error = errno;
      Say(std::string("waiting for connections failed: ") + strerror(error) + " (errno " +
          std::to_string(error) + "); the process ends");
      FinishSending();
      return EX_OSERR;
    }
  }
  FinishSending();
  return 0;
}

}  // namespace Platform
