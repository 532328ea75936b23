// The addresses of GLYPHOR_LISTEN and of --check, on POSIX systems: a
// numeric IPv4 address and port, a bracketed IPv6 address and port, or the
// absolute path of a Unix socket; and the comma-separated lists they and
// FCGI_WEB_SERVER_ADDRS are written in. Used by listeners-posix.cc,
// check_connection-posix.cc and connections-posix.cc.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

namespace Platform {

struct ListenAddress {
  sockaddr_storage address;
  socklen_t size;
  bool unix_path;    // a Unix socket's path (address.ss_family AF_UNIX)
  std::string text;  // as it was written
};

// Reads one address. False with `error` saying what is wrong with it (names
// are not looked up: the program may be linked without a resolver).
bool ParseListenAddress(std::string_view text, ListenAddress& address, std::string& error);

// The same address with a wildcard host (0.0.0.0, ::) replaced by the
// loopback address of its family: where a client on this machine reaches it.
ListenAddress Reachable(const ListenAddress& address);

}  // namespace Platform
