// Which listening sockets speak HTTP instead of FastCGI, on POSIX systems:
// those of GLYPHOR_HTTP, those systemd passed under the name "http", and
// those a reload handed on as HTTP ones. Used by listeners-posix.cc,
// socket_activation-posix.cc, reload-posix.cc, peer_filter-posix.cc and connection_loop-posix.cc.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace Platform {

constexpr char kHttpVariable[] = "GLYPHOR_HTTP";
// The variable in which a reload names the HTTP sockets among those it
// hands on: "PID:FD,FD,..." (handed_on-posix.h), as kInheritedSocketsVariable.
constexpr char kInheritedHttpVariable[] = "GLYPHOR_INHERITED_HTTP";

void MarkHttpListener(int fd);
bool IsHttpListener(int fd);
// The HTTP ones among `listeners`, comma-separated, for kInheritedHttpVariable;
// empty for none.
std::string HttpListenersText(const std::vector<int>& listeners);
// Marks the sockets kInheritedHttpVariable names for this process, and
// clears the variable.
void TakeInheritedHttpMarks();

// A peer's address as text (REMOTE_ADDR): an IPv4 peer on an IPv6 socket as
// IPv4; the empty text for a peer without an address (a Unix socket).
std::string PeerAddressText(const sockaddr_storage& peer);

}  // namespace Platform
