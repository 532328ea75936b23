// The answers a request may get: a picture, the catalogue page, the error page.
#include "fuzz/answer_check.h"

#include <dirent.h>
#include <string.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/handle_request.h"
#include "build_constants.h"
#include "cgi/memory_request.h"
#include "errors/failure.h"
#include "icons/catalogue_ranges.h"
#include "icons/icon_store.h"
#include "platform/platform.h"

namespace AnswerCheck {

namespace {

bool StartsWith(const std::string& s, size_t at, const std::string& prefix) {
  // The sizes are compared by subtraction first, so a prefix longer than what is left fails before
  // compare is reached; `at` must not be past the end of `s`.
  return s.size() - at >= prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

// Reads a plain decimal number (no sign, no leading zeros) ended by `end`.
bool ReadNumber(const std::string& s, size_t& at, const std::string& end, long& value) {
  size_t stop = s.find(end, at);
  // An empty number or one of more than nine digits is refused, so every accepted value fits in a
  // long.
  if (stop == std::string::npos || stop == at || stop - at > 9) return false;
  std::string digits = s.substr(at, stop - at);
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  value = std::strtol(digits.c_str(), nullptr, 10);
  // Printing the value back and comparing it refuses leading zeros: "007" reads as 7, prints as
  // "7", and fails. A lone "0" still passes.
  if (std::to_string(value) != digits) return false;
  at = stop + end.size();
  return true;
}

// Status, length, type, file name, the connection line when asked for, empty
// line, then exactly the picture's bytes.
bool IsGifAnswer(const std::string& a, bool connection_close) {
  size_t at = 0;
  long length = 0, number = 0;
  if (!StartsWith(a, at, "Status: 200 OK\r\nContent-Length: ")) return false;
  // 32 is the length of the prefix just matched: two lines of 16 characters each.
  at += 32;
  if (!ReadNumber(a, at, "\r\n", length)) Fail("bad Content-Length line", a);
  const std::string middle = "Content-type: image/gif\r\nContent-Disposition: filename=glyphor";
  if (!StartsWith(a, at, middle)) Fail("bad GIF header", a);
  at += middle.size();
  if (!ReadNumber(a, at, ".gif\r\n", number)) Fail("bad file name line", a);
  const std::string tail = connection_close ? "Connection: close\r\n\r\n" : "\r\n";
  if (!StartsWith(a, at, tail)) Fail("bad GIF header end", a);
  at += tail.size();
  // The number is checked against the catalogue before it indexes IconLength and IconBytes below.
  if (!Glyphor::InCatalogue(static_cast<int32_t>(number))) Fail("picture outside the catalogue", a);
  // Content-Length must equal the bytes actually left after the header, so nothing may be missing
  // or trail the picture.
  if (static_cast<size_t>(length) != a.size() - at) Fail("Content-Length is not the body's", a);
  if (length != Glyphor::IconLength[number]) Fail("length is not the picture's", a);
  // With the lengths already equal, this compares the whole body with the stored picture byte for
  // byte.
  if (a.compare(at, std::string::npos, reinterpret_cast<const char*>(Glyphor::IconBytes[number]),
                static_cast<size_t>(length)) != 0)
    Fail("body is not the picture", a);
  return true;
}

// The error page for `script_name`, up to its error text, then from its end.
std::string ErrorPageHead(const std::string& script_name) {
  return "Status: 200 OK\r\nContent-type: text/html\r\n\r\n"
         "<HTML><HEAD><TITLE>Internal Error</TITLE></HEAD>\r\n<BODY>\r\n<H1>Error in " +
         script_name + "</H1>\r\nThe following internal error has occurred:\r\n<PRE>";
}

std::string ErrorPageTail() {
  // The address appears twice: once in the mailto link and once between escaped angle brackets.
  const std::string admin = GLYPHOR_ADMIN_ADDRESS;
  return "</PRE>\r\n"
         "<I>Please</I> note what you were doing when this problem occurred, \r\n"
         "so we can identify and correct it. Write down the Web page you were \r\n"
         "using, any data you may have entered into a form or search box, \r\n"
         "and anything else that may help us duplicate the problem.\r\n"
         "Then contact the administrator of this service: \r\n"
         "<A HREF=\"mailto:" +
         admin + "\">\r\n<ADDRESS>&lt;" + admin + "&gt;</ADDRESS></A>\r\n</BODY></HTML>\r\n\r\n";
}

// The failures a request can end in, with their descriptions: those the
// program raises itself, and those of the file system during an export.
bool KnownFailure(long number, const std::string& description) {
  switch (number) {
    case Errors::kInvalidArgument:
      return description == "Invalid procedure call or argument";
    case Errors::kOverflow:
      return description == "Overflow";
    case Errors::kOutOfMemory:
      return description == "Out of memory";
    case Errors::kBadEscape:
      return description == "Invalid data passed to UrlDecode() function.";
    default:
      // Any other number must be an operating-system error whose description is exactly strerror's
      // text; numbers outside 1 to 4095 are refused before strerror is asked.
      return number > 0 && number < 4096 && description == strerror(static_cast<int>(number));
  }
}

void CheckErrorPage(const std::string& a, const std::string& script_name) {
  const std::string head = ErrorPageHead(script_name), tail = ErrorPageTail();
  // The size test keeps head and tail from overlapping in an answer too short to hold both.
  if (!StartsWith(a, 0, head) || a.size() < head.size() + tail.size() ||
      a.compare(a.size() - tail.size(), tail.size(), tail) != 0)
    Fail("HTML answer that is neither the catalogue page nor the error page", a);
  std::string text = a.substr(head.size(), a.size() - head.size() - tail.size());
  const std::string mark = " Error Number =  ";  // a non-negative number has a leading blank
  // rfind takes the last mark, so a description that itself contains the mark is still split at
  // the number.
  size_t at = text.rfind(mark);
  if (at == std::string::npos) Fail("error text without a non-negative number", a);
  // The appended newline is ReadNumber's end marker, so the number must run to the end of the
  // text: "…  70" becomes "70\n", while "70 x" fails.
  std::string number_text = text.substr(at + mark.size()) + "\n";
  size_t digits = 0;
  long number = 0;
  if (!ReadNumber(number_text, digits, "\n", number)) Fail("error number not in plain decimal", a);
  // The description is everything before the mark.
  if (!KnownFailure(number, text.substr(0, at))) Fail("unknown failure", a);
}

// An export must leave no temporary file beside the program.
void CheckNoTemporaryFiles(const std::string& answer) {
  std::string directory;
  // If the directory cannot be found or opened, nothing is checked.
  if (Errors::Failed(Platform::ProgramDirectory(directory))) return;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  // Any name containing ".tmp" anywhere counts, not only names that end in it.
  while (dirent* entry = readdir(dir))
    if (strstr(entry->d_name, ".tmp")) Fail("temporary file left by an export", answer);
  closedir(dir);
}

}  // namespace

void Fail(const char* why, const std::string& answer) {
  std::string shown;
  // At most 600 bytes are shown. A backslash is escaped too, so "\x0d" in the output can only mean
  // a carriage return, never the literal text.
  for (size_t i = 0; i < answer.size() && i < 600; ++i) {
    unsigned char c = static_cast<unsigned char>(answer[i]);
    if (c >= 32 && c < 127 && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  fprintf(stderr, "\n*** %s (answer of %zu bytes):\n%s\n", why, answer.size(), shown.c_str());
  // abort rather than return, so the fuzzer records the input as a crash.
  abort();
}

// Every occurrence of the link start is counted, each search resuming one byte after the last
// match.
void CheckCataloguePage(const std::string& page) {
  size_t links = 0;
  for (size_t at = page.find("<img src='glyphor2.exe?gif="); at != std::string::npos;
       at = page.find("<img src='glyphor2.exe?gif=", at + 1))
    ++links;
  const std::string end = "</BODY></HTML>\r\n\r\n";
  if (!StartsWith(page, 0, "Status: 200 OK\r\nContent-type: text/html\r\n\r\n<HTML>") ||
      page.size() < end.size() || page.compare(page.size() - end.size(), end.size(), end) != 0 ||
      links != 134)
    Fail("no catalogue page for a request without fields", page);
}

void CheckAnswer(const std::string& answer, const Expected& expected) {
  // The catalogue page is tested first because it also starts with the text/html header that the
  // error-page branch looks for.
  if (answer == expected.catalogue_page) {
    CheckNoTemporaryFiles(answer);
  } else if (StartsWith(answer, 0, "Status: 200 OK\r\nContent-type: text/html\r\n")) {
    CheckErrorPage(answer, expected.script_name);
    CheckNoTemporaryFiles(answer);
  } else if (!IsGifAnswer(answer, expected.connection_close)) {
    Fail("answer is neither a picture, the catalogue page nor the error page", answer);
  }
}

void CheckLog(const std::string& answer, const std::string& log) {
  // The error page is recognised by its title alone.
  const bool error_page = answer.find("<TITLE>Internal Error</TITLE>") != std::string::npos;
  if (!error_page) {
    if (!log.empty()) Fail("a log line without an error page", log);
    return;
  }
  const std::string start = "glyphor2.exe: error ";
  if (log.compare(0, start.size(), start) != 0) Fail("error page without its log line", log);
  // This is reached only when the log starts with the prefix, so the log is not empty here.
  if (log.back() != '\n') Fail("log line not ended", log);
  // The last byte, the newline, is left out of the printable check.
  for (size_t i = 0; i + 1 < log.size(); ++i)
    if (static_cast<unsigned char>(log[i]) < 0x20 || static_cast<unsigned char>(log[i]) >= 0x7F)
      Fail("log line with a byte outside printable ASCII", log);
}

std::string ServedCataloguePage() {
  // A GET whose variables carry no query fields is what gets the catalogue page.
  CgiLayer::MemoryRequest request;
  request.params = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/glyphor2.exe"}};
  CgiLayer::ServeMemoryRequest(request, Glyphor::HandleRequest);
  std::string page = Platform::OutgoingBytes(request.answer);
  CheckCataloguePage(page);
  return page;
}

}  // namespace AnswerCheck
