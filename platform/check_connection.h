// One exchange with a FastCGI responder at an address, for the program's
// health check (--check). One implementation per platform, as sibling files:
// check_connection-posix.cc, check_connection-win32.cc.
#pragma once

#include <string>
#include <string_view>

namespace Platform {

struct Exchange {
  bool answered = false;  // the responder answered (or closed): see `received`
  std::string trouble;    // otherwise why not, for a line
  std::string received;   // the bytes the responder sent
};

// Connects to `address` (GLYPHOR_LISTEN's forms; a wildcard address through
// the loopback), sends `request`, and reads until `complete` says the answer
// is whole or the responder closes the connection, all within `seconds`.
Exchange ExchangeWith(std::string_view address, std::string_view request,
                      bool (*complete)(std::string_view received), int seconds);

}  // namespace Platform
