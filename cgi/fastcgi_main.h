// The program as a FastCGI responder: request after request in one process.
#pragma once

#include "cgi/cgi_main.h"

namespace CgiLayer {

// The program's entry when a FastCGI server started it: serves the requests
// of every connection on the listening socket through `app`, until it is told
// to stop, then ends the process.
[[noreturn]] void FastCgiMain(AppEntry app);

}  // namespace CgiLayer
