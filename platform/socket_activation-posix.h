// The listening sockets passed by systemd (socket activation), on POSIX
// systems. Used by listeners-posix.cc.
#pragma once

#include <vector>

namespace Platform {

// What TakeActivatedSockets found.
enum class Passed {
  kNone,    // no socket activation variable is set
  kTaken,   // the sockets are in the list
  kFailed,  // they cannot all be served: standard error says why
};

// When LISTEN_PID names this process, adds each of the LISTEN_FDS sockets
// from descriptor 3 on to `sockets` (each closed when the program starts
// another, except through a reload), and clears LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES so that no later process takes them for its own. A socket
// named "http" in LISTEN_FDNAMES is marked an HTTP one
// (listener_marks-posix.h). Failed
// when one of them is not a listening socket (Accept=yes), when LISTEN_FDS
// is not a count, or when the variables name another process.
Passed TakeActivatedSockets(std::vector<int>& sockets);

}  // namespace Platform
