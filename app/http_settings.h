// The settings of the program's HTTP connections, read once per process.
#pragma once

namespace Glyphor {

// Reads GLYPHOR_HTTP_BODY_LIMIT and GLYPHOR_ACCESS_LOG (a value that cannot
// be taken is said on standard error, and its default used) and hands them
// to the HTTP connections with the paths the program answers besides its
// own: the ping for every client, the status for the peers that
// FCGI_WEB_SERVER_ADDRS lets in. After PrepareServiceStatus.
void ApplyHttpSettings();

}  // namespace Glyphor
