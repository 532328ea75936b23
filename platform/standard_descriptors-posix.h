// The standard descriptors of a process that serves connections, on POSIX
// systems.
#pragma once

namespace Platform {

// A server may start the program with a standard descriptor closed; a socket
// the program opens or accepts would then take that slot, and receive what
// the program writes there (a line about a bad setting). /dev/null takes
// every closed slot of 0, 1 and 2 first.
void FillClosedStandardDescriptors();

}  // namespace Platform
