#include "app/handle_request.h"
#include "cgi/cgi_main.h"
#include "cgi/fastcgi_main.h"
#include "platform/connections.h"

// A FastCGI server hands the program a listening socket as standard input;
// anything else is a CGI request.
int main() {
  if (Platform::StandardInputListens()) CgiLayer::FastCgiMain(Glyphor::HandleRequest);
  CgiLayer::CgiMain(Glyphor::HandleRequest);
}
