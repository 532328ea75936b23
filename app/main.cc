#include "cgi/cgi_layer.h"
#include "platform/connections.h"

// A FastCGI server hands the program a listening socket as standard input;
// anything else is a CGI request.
int main() {
  if (Platform::StandardInputListens()) CgiLayer::FastCgiMain();
  CgiLayer::CgiMain();
}
