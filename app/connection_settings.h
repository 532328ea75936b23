// The settings of the program's connections, FastCGI and HTTP together,
// read once per process.
#pragma once

namespace Glyphor {

// Reads GLYPHOR_MAX_CONNECTIONS, how many connections one process serves at
// once (a value that cannot be taken is said on standard error, and the
// default used), and hands it to the connections. Before the connections
// are served, and before any worker starts: it is said once.
void ApplyConnectionSettings();

}  // namespace Glyphor
