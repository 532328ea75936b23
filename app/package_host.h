// What the Debian package sets up on its host, for the health check run
// there without an address (--check): the package's socket and the ping
// path of its settings file.
#pragma once

#include <string>

namespace Glyphor {

// Where the package's glyphor.socket listens.
constexpr char kPackageSocket[] = "/run/glyphor.sock";

// GLYPHOR_PING_PATH as the package's service reads it from
// /etc/default/glyphor (systemd's EnvironmentFile=): the last assignment of
// the name counts, on a line of its own, blanks around the value and one
// pair of quotes around it taken away; lines beginning with "#" or ";" are
// comments. Empty when the file or the assignment is missing.
std::string PackagePingPath();

}  // namespace Glyphor
