// A listening socket passed by systemd (socket activation), on POSIX
// systems. Used by connections-posix.cc.
#pragma once

namespace Platform {

// When LISTEN_PID names this process and LISTEN_FDS is 1, moves the
// listening socket at descriptor 3 to standard input, where the program
// serves a listening socket, and clears LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES so that no later process takes them for its own. Sockets
// passed in another way (several, or a connection instead of a listening
// socket) are left as they are, and standard error says why.
void TakeActivatedSocket();

}  // namespace Platform
