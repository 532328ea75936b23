// Whether a descriptor is a listening socket, on POSIX systems. Used where
// the program takes sockets it was handed.
#pragma once

namespace Platform {

bool IsListeningSocket(int fd);

}  // namespace Platform
