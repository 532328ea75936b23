// The answer under construction and its single write to standard output.
#include "cgi/response_output.h"

#include <algorithm>
#include <iterator>

#include "cgi/request.h"

namespace CgiLayer {

std::string OutputBuffer;
std::string_view SplicedText;
size_t SplicedAt = 0;

// Views, so that a literal line costs no temporary text.
void EmitText(std::string_view text) {
  OutputBuffer += text;
}

bool WriteStdoutLine(std::string& text) {
  text += "\r\n";
  return WriteStdoutRaw(text);
}

void EmitLine(std::string_view text) {
  OutputBuffer += text;
  OutputBuffer += "\r\n";
}

void EmitConnectionClose() {
  if (CurrentRequest().owns_client_connection) EmitLine("Connection: close");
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

// One write of the answer: `text`, with the constant text that EmitConstant
// recorded for it in its place. The constant text is written once.
bool WriteStdoutRaw(const std::string& text) {
  const size_t at = std::min(SplicedAt, text.size());
  const std::string_view constant = SplicedText;
  SplicedText = {};
  SplicedAt = 0;
  return CurrentRequest().write_answer(text, at, constant);
}

void RewindOutput() {
  CurrentRequest().rewind_answer();
}

void CutOutput() {
  CurrentRequest().cut_answer();
}

void ResetOutput() {
  ClearOutput();
  std::string().swap(OutputBuffer);
}

// Fixed lines in one piece each, the title put in between.
void BeginHtmlPage(std::string_view title, std::string_view header_line) {
  ClearOutput();
  EmitText("Status: 200 OK\r\nContent-type: text/html\r\n");
  if (!header_line.empty()) EmitLine(header_line);
  EmitText("\r\n<HTML><HEAD><TITLE>");
  EmitText(title);
  EmitText("</TITLE></HEAD>\r\n<BODY>\r\n");
}

void EndHtmlPage() {
  EmitLine("</BODY></HTML>");
  WriteStdoutLine(OutputBuffer);
  OutputBuffer.clear();
}

}  // namespace CgiLayer
