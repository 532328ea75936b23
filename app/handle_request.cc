// Choice of the answer from the request's form input.
#include "cgi/cgi_layer.h"

namespace Glyphor {

void HandleRequest() {
  CgiLayer::BeginHtmlPage("Glyphor");
  CgiLayer::EndHtmlPage();
}

}  // namespace Glyphor
