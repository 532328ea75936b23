// The health check on Windows: the program serves the named pipe that IIS
// (or mod_fcgid) creates and names for it, never an address of its own, so
// there is nothing at an address for it to check.
#include "platform/check_connection.h"

namespace Platform {

Exchange ExchangeWith(std::string_view, std::string_view, bool (*)(std::string_view), int) {
  Exchange exchange;
  exchange.trouble =
      "not available on Windows, where the program serves only the named pipe of the web "
      "server that starts it and listens on no address";
  return exchange;
}

}  // namespace Platform
