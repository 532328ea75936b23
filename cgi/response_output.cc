// The answer under construction and its single write to standard output.
#include "cgi/cgi_layer.h"

namespace CgiLayer {

std::string OutputBuffer;

// Views, so that a literal line costs no temporary text.
void EmitText(std::string_view text) {
  OutputBuffer += text;
}

void EmitLine(std::string_view text) {
  OutputBuffer += text;
  OutputBuffer += "\r\n";
}

bool WriteStdoutRaw(const std::string& text) {
  return Platform::WriteBytes(StdOut, text.data(), text.size());
}

bool WriteStdoutLine(std::string& text) {
  text += "\r\n";
  return WriteStdoutRaw(text);
}

void BeginHtmlPage(const std::string& title) {
  OutputBuffer.clear();
  EmitLine("Status: 200 OK");
  EmitLine("Content-type: text/html\r\n");
  EmitLine("<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>");
  EmitLine("<BODY>");
}

void EndHtmlPage() {
  EmitLine("</BODY></HTML>");
  WriteStdoutLine(OutputBuffer);
  OutputBuffer.clear();
}

}  // namespace CgiLayer
