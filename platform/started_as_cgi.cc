// Whether the process runs as a CGI program (started_as_cgi.h).
#include "platform/started_as_cgi.h"

#include "platform/platform.h"

namespace Platform {

bool StartedAsCgi() {
  return HasEnvironmentVariable("GATEWAY_INTERFACE") || HasEnvironmentVariable("REQUEST_METHOD");
}

}  // namespace Platform
