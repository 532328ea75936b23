// The CGI layer: process entry and error page, form input, response output.
// Its state is process-wide and lives as long as the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/failure.h"
#include "platform/platform.h"

namespace CgiLayer {

// The captured CGI meta-variables, in capture order.
enum MetaVariable {
  HTTP_ACCEPT,
  AUTH_TYPE,
  CONTENT_LENGTH,
  CONTENT_TYPE,
  HTTP_COOKIE,
  GATEWAY_INTERFACE,
  PATH_INFO,
  PATH_TRANSLATED,
  QUERY_STRING,
  HTTP_REFERER,
  REMOTE_ADDR,
  REMOTE_HOST,
  REMOTE_IDENT,
  REMOTE_USER,
  REQUEST_METHOD,
  SCRIPT_NAME,
  SERVER_SOFTWARE,
  SERVER_NAME,
  SERVER_PORT,
  SERVER_PROTOCOL,
  HTTP_USER_AGENT,
  kMetaVariableCount
};
extern const char* const kMetaVariableNames[kMetaVariableCount];
extern std::string Captured[kMetaVariableCount];

extern int32_t ContentLength;
extern Platform::Handle StdIn;
extern Platform::Handle StdOut;
extern std::string ErrorText;
extern std::string AdminAddress;

// One form field as it stands in the text it was split from (the body or the
// query string, which outlive the table), still encoded: a lookup decodes
// only what it compares or returns.
struct FormPair {
  std::string_view Name;
  std::string_view Value;
};
// Slot 0 is always empty. One slot is reserved for every "=" in the split
// texts; FormSlots counts them. Once they reach kFormSlotLimit no lookup can
// succeed, so the table is let go and only the count is kept.
extern std::vector<FormPair> FormPairs;
extern size_t FormSlots;
constexpr size_t kFormSlotLimit = 32767;
extern std::string RequestBody;
// Makes room in a body for `needed` bytes: the buffer grows geometrically,
// but never past `limit`, the length the request declared.
void GrowBody(std::string& body, size_t needed, size_t limit);

extern std::string OutputBuffer;
// Constant text the answer refers to instead of copying it: it goes out after
// the first SplicedAt bytes of OutputBuffer.
extern std::string_view SplicedText;
extern size_t SplicedAt;

// A request that arrived in memory (over FastCGI) instead of through the
// process's environment and standard streams: its variables come from
// Params (the last of several values of one name counts), its body from
// Body, and its answer and error-log lines are collected here.
struct MemoryRequest {
  std::vector<std::pair<std::string, std::string>> Params;
  std::string Body;  // what arrived of the body, at most what CONTENT_LENGTH announces
  std::string Answer;
  std::string Log;
  // The body did not fit in memory: reading it fails as out of memory, as
  // reading it from standard input would.
  bool BodyLost = false;
};
// The request being served, or null while the process serves its own
// environment and standard streams (CGI).
extern MemoryRequest* InMemory;

// Puts all of the state above back as a new process finds it. A CGI process
// never needs it, as it serves one request; whatever serves many requests in
// one process (ServeMemoryRequest, the request fuzz target) calls it before
// each.
void ResetState();

// Program entry and error page. ServeRequest is one whole request, from the
// capture of the environment to the answer or the error page; CgiMain runs it
// and ends the process.
[[noreturn]] void CgiMain();
void ServeRequest();
// One request held in memory, served as a CGI process serves its own: the
// state above starts clean, the answer goes to request.Answer.
void ServeMemoryRequest(MemoryRequest& request);
// The program's entry when a FastCGI server started it: serves request after
// request (cgi/fastcgi_main.cc), then ends the process.
[[noreturn]] void FastCgiMain();
void CaptureEnvironment();
void ShowInternalError();
double LeadingNumber(const std::string& text);
int32_t RoundToInt32(double number);

// Form input.
void ReadFormInput();
void SplitPairs(const std::string& text);
std::string UrlDecode(const std::string& text);
std::string FieldValue(const std::string& name);
// Upper case of the ASCII letters only, whatever the locale: field names and
// the field's command values compare in it.
char UpperAscii(char c);
std::string UpperCase(std::string text);

// Response output.
void EmitText(std::string_view text);
void EmitLine(std::string_view text);
// For text that lives as long as the process (the pictures, the page's
// tables): the first one of an answer is not copied into OutputBuffer but
// written from where it lies, in its place, by the next WriteStdoutRaw.
void EmitConstant(std::string_view text);
// Empties OutputBuffer and forgets constant text not yet written.
void ClearOutput();
bool WriteStdoutRaw(const std::string& text);
// Around the error page: back to the start of the answer, and the end of the
// answer at the current position.
void RewindOutput();
void CutOutput();

// The server's error log. LogLine writes one line to standard error, where
// web servers collect what a program says. LogFailure is the line that goes
// with an error page: into the request's log over FastCGI, to standard error
// in CGI mode; every byte of the request outside printable ASCII is written
// as %XX, so no request can break the line or put control codes into it.
void LogLine(std::string_view line);
void LogFailure(int32_t number, const std::string& description);
std::string LogEscape(std::string_view text);
bool WriteStdoutLine(std::string& text);
void BeginHtmlPage(const std::string& title);
void EndHtmlPage();

}  // namespace CgiLayer

namespace Glyphor {
// The application entry, called once by CgiMain.
void HandleRequest();
}  // namespace Glyphor
