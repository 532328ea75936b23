// FastCGI connections on Windows: not served yet; the program runs as CGI.
#include "platform/connections.h"

namespace Platform {

bool StandardInputListens() {
  return false;
}

void ServeConnections(const ConnectionEvents&, size_t) {}

}  // namespace Platform
