// The listening sockets a process serves, on POSIX systems: one list, which
// the connection loop, the peer filter, the supervisor and a reload share.
#pragma once

#include <vector>

namespace Platform {

// In the order they were taken: standard input when it is a listening
// socket, then the sockets systemd passed, or those a reload handed on, or
// the program's own of GLYPHOR_LISTEN. Filled by AdoptListeningSockets
// (connections.h).
const std::vector<int>& ListeningSockets();

// The variable in which a reload hands the listening sockets on to the
// program it starts: "PID:FD,FD,...", the process (the same across exec) and
// its descriptors.
constexpr char kInheritedSocketsVariable[] = "GLYPHOR_INHERITED_SOCKETS";

}  // namespace Platform
