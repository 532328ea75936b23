// The program's own listening sockets, on POSIX systems: the addresses of
// GLYPHOR_LISTEN opened by the program itself. Used by listeners-posix.cc.
#pragma once

#include <string>

#include "platform/listen_address-posix.h"

namespace Platform {

// Who owns a Unix socket's file and what it allows: GLYPHOR_LISTEN_OWNER,
// GLYPHOR_LISTEN_GROUP (names or numbers) and GLYPHOR_LISTEN_MODE (octal).
// A field that is not set leaves what the system gives.
struct SocketFileAccess {
  bool set_owner = false, set_group = false, set_mode = false;
  unsigned owner = 0, group = 0, mode = 0;
};

// Reads the three settings. False with `error` when one cannot be used.
bool ReadSocketFileAccess(SocketFileAccess& access, std::string& error);

// Opens a listening socket on `address`, with SO_REUSEADDR (and IPv6 only
// on an IPv6 address); a Unix socket's stale file (one no process listens
// on) is replaced, and the new one given `access`. The descriptor, or -1
// with `error` saying why.
int OpenListener(const ListenAddress& address, const SocketFileAccess& access, std::string& error);

}  // namespace Platform
