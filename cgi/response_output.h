// Response output: the answer is built up in OutputBuffer and written in one
// write once it is complete; the frame of an HTML page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace CgiLayer {

extern std::string OutputBuffer;
// Constant text the answer refers to instead of copying it: it goes out after
// the first SplicedAt bytes of OutputBuffer.
extern std::string_view SplicedText;
extern size_t SplicedAt;

void EmitText(std::string_view text);
void EmitLine(std::string_view text);
// For text that lives as long as the process (the pictures, the page's
// tables): the first one of an answer is not copied into OutputBuffer but
// written from where it lies, in its place, by the next WriteStdoutRaw.
void EmitConstant(std::string_view text);
// The line "Connection: close", where the answer speaks for the client's
// connection (CGI); over FastCGI that connection is the web server's, and
// nothing is emitted.
void EmitConnectionClose();
// Empties OutputBuffer and forgets constant text not yet written.
void ClearOutput();
bool WriteStdoutRaw(const std::string& text);
// The text and a line end (which stays in `text`), in one write.
bool WriteStdoutLine(std::string& text);
// Around the error page: back to the start of the answer, and the end of the
// answer at the current position.
void RewindOutput();
void CutOutput();
// The page's header lines (with `header_line`, when not empty, after the
// content type), then the start of its HTML.
void BeginHtmlPage(std::string_view title, std::string_view header_line = {});
void EndHtmlPage();
// Empties the buffer and gives its memory back.
void ResetOutput();

}  // namespace CgiLayer
