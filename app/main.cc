#include "app/handle_request.h"
#include "app/service_paths.h"
#include "app/settings.h"
#include "cgi/cgi_main.h"
#include "cgi/fastcgi_main.h"
#include "platform/connections.h"

// A FastCGI server hands the program a listening socket as standard input;
// anything else is a CGI request.
int main() {
  // Before any request: every process reports a bad value whatever it
  // serves, and the error page must know its header line before a request
  // can fail.
  Glyphor::ApplySettings();
  if (Platform::AdoptListeningSocket()) {
    Glyphor::PrepareServiceStatus();
    CgiLayer::FastCgiMain(Glyphor::HandleRequest);
  }
  CgiLayer::CgiMain(Glyphor::HandleRequest);
}
