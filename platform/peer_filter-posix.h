// Which peers may connect, on POSIX systems: the addresses of
// FCGI_WEB_SERVER_ADDRS. Used by the connection loop.
#pragma once

#include <sys/socket.h>

namespace Platform {

// Reads FCGI_WEB_SERVER_ADDRS once, and says on standard error what the list
// and the listening sockets (listeners-posix.h) leave open or shut: unset or
// empty, every peer may connect; otherwise only a TCP peer whose address is
// in the list, and none at all when an entry of the list is not an address
// (a list that cannot be read must not open the door to everyone). HTTP
// listeners take every peer: for them the list says only which peers may ask
// for what only a web server may.
void ReadAllowedPeers();

// Whether a connection from `peer` (as accept() gave it) may be served.
bool PeerAdmitted(const sockaddr_storage& peer);

}  // namespace Platform
