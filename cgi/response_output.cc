// The answer under construction and its single write to standard output.
#include "cgi/cgi_layer.h"

namespace CgiLayer {

std::string OutputBuffer;
std::string_view SplicedText;
size_t SplicedAt = 0;

// Views, so that a literal line costs no temporary text.
void EmitText(std::string_view text) {
  OutputBuffer += text;
}

void EmitLine(std::string_view text) {
  OutputBuffer += text;
  OutputBuffer += "\r\n";
}

void EmitConstant(std::string_view text) {
  if (!SplicedText.empty()) return EmitText(text);
  SplicedText = text;
  SplicedAt = OutputBuffer.size();
}

void ClearOutput() {
  SplicedText = {};
  SplicedAt = 0;
  OutputBuffer.clear();
}

// Writes the answer, constant text in its place, and forgets it.
bool SendOutput() {
  const std::string_view buffer = OutputBuffer;
  const std::string_view pieces[] = {buffer.substr(0, SplicedAt), SplicedText,
                                     buffer.substr(SplicedAt)};
  bool written = Platform::WritePieces(StdOut, pieces, std::size(pieces));
  ClearOutput();
  return written;
}

bool WriteStdoutRaw(const std::string& text) {
  return Platform::WriteBytes(StdOut, text.data(), text.size());
}

bool WriteStdoutLine(std::string& text) {
  text += "\r\n";
  return WriteStdoutRaw(text);
}

void BeginHtmlPage(const std::string& title) {
  ClearOutput();
  EmitLine("Status: 200 OK");
  EmitLine("Content-type: text/html\r\n");
  EmitLine("<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>");
  EmitLine("<BODY>");
}

void EndHtmlPage() {
  EmitLine("</BODY></HTML>");
  EmitLine("");
  SendOutput();
}

}  // namespace CgiLayer
