// What the HTTP listening sockets need, on POSIX systems: their setting's
// name, and a peer's address as text. Which sockets speak HTTP is a mark
// (listener_marks-posix.h). Used by listeners-posix.cc and
// connection_loop-posix.cc.
#pragma once

#include <sys/socket.h>

#include <string>

namespace Platform {

constexpr char kHttpVariable[] = "GLYPHOR_HTTP";
// A peer's address as text (REMOTE_ADDR): an IPv4 peer on an IPv6 socket as
// IPv4; the empty text for a peer without an address (a Unix socket).
std::string PeerAddressText(const sockaddr_storage& peer);

}  // namespace Platform
