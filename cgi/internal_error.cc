// The error page that answers every failure.
#include "cgi/internal_error.h"

#include "cgi/environment.h"
#include "cgi/response_output.h"

namespace CgiLayer {

std::string ErrorText;

namespace {

std::string g_header_line;

// Inside the error page a failure abandons only the statement it happens in.
template <typename Statement>
void Tolerate(Statement statement) {
  try {
    statement();
  } catch (...) {
  }
}

}  // namespace

void SetErrorPageHeader(std::string_view line) {
  g_header_line = line;
}

void ShowInternalError() {
  Tolerate([] { RewindOutput(); });
  // Room for the whole page at once, rather than growing line by line.
  Tolerate([] {
    OutputBuffer.reserve(1024 + g_header_line.size() + Captured[SCRIPT_NAME].size() +
                         ErrorText.size() + 2 * AdminAddress.size());
  });
  Tolerate([] { BeginHtmlPage("Internal Error", g_header_line); });
  Tolerate([] { EmitLine("<H1>Error in " + Captured[SCRIPT_NAME] + "</H1>"); });
  Tolerate([] { EmitLine("The following internal error has occurred:"); });
  Tolerate([] { EmitLine("<PRE>" + ErrorText + "</PRE>"); });
  Tolerate([] { EmitLine("<I>Please</I> note what you were doing when this problem occurred, "); });
  Tolerate(
      [] { EmitLine("so we can identify and correct it. Write down the Web page you were "); });
  Tolerate([] { EmitLine("using, any data you may have entered into a form or search box, "); });
  Tolerate([] { EmitLine("and anything else that may help us duplicate the problem."); });
  Tolerate([] { EmitLine("Then contact the administrator of this service: "); });
  Tolerate([] { EmitLine("<A HREF=\"mailto:" + AdminAddress + "\">"); });
  Tolerate([] { EmitLine("<ADDRESS>&lt;" + AdminAddress + "&gt;</ADDRESS></A>"); });
  Tolerate([] { EndHtmlPage(); });
  Tolerate([] { CutOutput(); });
}

}  // namespace CgiLayer
