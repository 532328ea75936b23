#include "app/command_line.h"
#include "app/connection_settings.h"
#include "app/handle_request.h"
#include "app/http_settings.h"
#include "app/service_paths.h"
#include "app/settings.h"
#include "cgi/cgi_main.h"
#include "cgi/fastcgi_main.h"
#include "platform/connections.h"
#include "platform/platform.h"
#include "platform/started_as_cgi.h"

// A FastCGI server hands the program a listening socket (or the program
// opens its own addresses); anything else is a CGI request. Arguments are
// options only outside CGI: a web server passes a query's words as
// arguments.
int main(int argc, char** argv) {
  if (argc > 1 && !Platform::StartedAsCgi()) return Glyphor::RunOptions(argc, argv);
  // Before any request: every process reports a bad value whatever it
  // serves, and the error page must know its header line before a request
  // can fail.
  Glyphor::ApplySettings();
  const Platform::Adopted adopted = Platform::AdoptListeningSockets();
  if (adopted.listening == Platform::Listening::kFailed) return adopted.status;
  if (adopted.listening == Platform::Listening::kServe) {
    Glyphor::PrepareServiceStatus();
    Glyphor::ApplyHttpSettings();
    Glyphor::ApplyConnectionSettings();
    CgiLayer::FastCgiMain(Glyphor::HandleRequest);
  }
  CgiLayer::CgiMain(Glyphor::HandleRequest);
}
