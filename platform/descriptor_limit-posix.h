// The descriptors a process may have open (RLIMIT_NOFILE), and the room the
// connections need among them.
#pragma once

#include <cstddef>

namespace Platform {

// Raises the process's soft limit of open descriptors, as far as its hard
// limit lets it, so that `connections` fit beside the descriptors the
// process holds for itself. Where the hard limit is lower, the connections
// beyond it wait in the listen queue, as those beyond the cap do.
void MakeRoomForConnections(size_t connections);

}  // namespace Platform
