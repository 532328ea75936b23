// Fuzz target: one whole request served in-process, as the program serves it.
//
// The input is REQUEST_METHOD, CONTENT_LENGTH, CONTENT_TYPE and QUERY_STRING,
// each ended by a zero byte, then the request body (any bytes). A variable
// whose part the input does not reach is absent from the environment.
//
// Every answer must be exactly one of: a GIF answer for a catalogue picture,
// the catalogue page (the bytes the program gives for a request without
// fields), or the error page for a failure the program knows.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_constants.h"
#include "cgi/cgi_layer.h"
#include "icons/catalogue_ranges.h"
#include "icons/icon_store.h"
#include "platform/platform.h"

extern char** environ;

namespace {

constexpr const char* kScriptName = "/glyphor2.exe";

int g_input = -1;   // memory file behind standard input
int g_output = -1;  // memory file that stands in for standard output during a request
int g_saved_stdout = -1;
std::string g_catalogue_page;

[[noreturn]] void Fail(const char* why, const std::string& answer) {
  std::string shown;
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
  abort();
}

void Check(bool ok) {
  if (!ok) {
    perror("request_fuzz setup");
    abort();
  }
}

// Serves one request with the given environment and body; returns every byte
// the request wrote to standard output.
std::string Serve(const std::vector<std::string>& environment, const uint8_t* body, size_t size) {
  Check(ftruncate(g_input, 0) == 0);
  if (size > 0) Check(pwrite(g_input, body, size, 0) == static_cast<ssize_t>(size));
  Check(lseek(STDIN_FILENO, 0, SEEK_SET) == 0);
  Check(ftruncate(g_output, 0) == 0);
  Check(lseek(g_output, 0, SEEK_SET) == 0);

  std::vector<char*> variables;
  for (const std::string& v : environment) variables.push_back(const_cast<char*>(v.c_str()));
  variables.push_back(nullptr);
  char** saved_environ = environ;
  environ = variables.data();
  fflush(stdout);
  Check(dup2(g_output, STDOUT_FILENO) == STDOUT_FILENO);

  CgiLayer::ResetState();
  CgiLayer::ServeRequest();

  Check(dup2(g_saved_stdout, STDOUT_FILENO) == STDOUT_FILENO);
  environ = saved_environ;

  struct stat st;
  Check(fstat(g_output, &st) == 0);
  std::string answer(static_cast<size_t>(st.st_size), '\0');
  if (!answer.empty())
    Check(pread(g_output, answer.data(), answer.size(), 0) == static_cast<ssize_t>(answer.size()));
  return answer;
}

bool StartsWith(const std::string& s, size_t at, const std::string& prefix) {
  return s.size() - at >= prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

// Reads a plain decimal number (no sign, no leading zeros) ended by `end`.
bool ReadNumber(const std::string& s, size_t& at, const std::string& end, long& value) {
  size_t stop = s.find(end, at);
  if (stop == std::string::npos || stop == at || stop - at > 9) return false;
  std::string digits = s.substr(at, stop - at);
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  value = std::strtol(digits.c_str(), nullptr, 10);
  if (std::to_string(value) != digits) return false;
  at = stop + end.size();
  return true;
}

// Status, length, type, file name, connection, empty line, then exactly the
// picture's bytes.
bool IsGifAnswer(const std::string& a) {
  size_t at = 0;
  long length = 0, number = 0;
  if (!StartsWith(a, at, "Status: 200 OK\r\nContent-Length: ")) return false;
  at += 32;
  if (!ReadNumber(a, at, "\r\n", length)) Fail("bad Content-Length line", a);
  const std::string middle = "Content-type: image/gif\r\nContent-Disposition: filename=glyphor";
  if (!StartsWith(a, at, middle)) Fail("bad GIF header", a);
  at += middle.size();
  if (!ReadNumber(a, at, ".gif\r\n", number)) Fail("bad file name line", a);
  const std::string tail = "Connection: close\r\n\r\n";
  if (!StartsWith(a, at, tail)) Fail("bad GIF header end", a);
  at += tail.size();
  if (!Glyphor::InCatalogue(static_cast<int32_t>(number))) Fail("picture outside the catalogue", a);
  if (static_cast<size_t>(length) != a.size() - at) Fail("Content-Length is not the body's", a);
  if (length != Glyphor::IconLength[number]) Fail("length is not the picture's", a);
  if (a.compare(at, std::string::npos, reinterpret_cast<const char*>(Glyphor::IconBytes[number]),
                static_cast<size_t>(length)) != 0)
    Fail("body is not the picture", a);
  return true;
}

std::string ErrorPage(const std::string& error_text) {
  const char* lines[] = {"Status: 200 OK",
                         "Content-type: text/html",
                         "",
                         "<HTML><HEAD><TITLE>Internal Error</TITLE></HEAD>",
                         "<BODY>",
                         nullptr,
                         "The following internal error has occurred:",
                         nullptr,
                         "<I>Please</I> note what you were doing when this problem occurred, ",
                         "so we can identify and correct it. Write down the Web page you were ",
                         "using, any data you may have entered into a form or search box, ",
                         "and anything else that may help us duplicate the problem.",
                         "Then contact the administrator of this service: ",
                         nullptr,
                         nullptr,
                         "</BODY></HTML>",
                         ""};
  const std::string admin = GLYPHOR_ADMIN_ADDRESS;
  const std::string filled[] = {
      std::string("<H1>Error in ") + kScriptName + "</H1>", "<PRE>" + error_text + "</PRE>",
      "<A HREF=\"mailto:" + admin + "\">", "<ADDRESS>&lt;" + admin + "&gt;</ADDRESS></A>"};
  std::string page;
  size_t next = 0;
  for (const char* line : lines) {
    page += line ? std::string(line) : filled[next++];
    page += "\r\n";
  }
  return page;
}

// The failures a request can end in, with their descriptions: those the
// program raises itself, and those of the file system during an export.
bool KnownFailure(long number, const std::string& description) {
  switch (number) {
    case 5:
      return description == "Invalid procedure call or argument";
    case 6:
      return description == "Overflow";
    case 7:
      return description == "Out of memory";
    case 65001:
      return description == "Invalid data passed to UrlDecode() function.";
    default:
      return number > 0 && number < 4096 && description == strerror(static_cast<int>(number));
  }
}

void CheckErrorPage(const std::string& a) {
  const std::string open = "<PRE>", close = "</PRE>\r\n";
  size_t from = a.find(open), to = a.find(close);
  if (from == std::string::npos || to == std::string::npos || to < from)
    Fail("HTML answer that is neither the catalogue page nor the error page", a);
  std::string text = a.substr(from + open.size(), to - from - open.size());
  const std::string mark = " Error Number =  ";  // a non-negative number has a leading blank
  size_t at = text.rfind(mark);
  if (at == std::string::npos) Fail("error text without a non-negative number", a);
  std::string number_text = text.substr(at + mark.size()) + "\n";
  size_t digits = 0;
  long number = 0;
  if (!ReadNumber(number_text, digits, "\n", number)) Fail("error number not in plain decimal", a);
  if (!KnownFailure(number, text.substr(0, at))) Fail("unknown failure", a);
  if (a != ErrorPage(text)) Fail("error page not in its exact frame", a);
}

// An export must leave no temporary file beside the program.
void CheckNoTemporaryFiles(const std::string& answer) {
  DIR* dir = opendir(Platform::ProgramDirectory().c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir))
    if (strstr(entry->d_name, ".tmp")) Fail("temporary file left by an export", answer);
  closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_input = memfd_create("glyphor-stdin", MFD_CLOEXEC);
  g_output = memfd_create("glyphor-stdout", MFD_CLOEXEC);
  Check(g_input >= 0 && g_output >= 0);
  Check(dup2(g_input, STDIN_FILENO) == STDIN_FILENO);
  g_saved_stdout = dup(STDOUT_FILENO);
  Check(g_saved_stdout >= 0);

  g_catalogue_page =
      Serve({"REQUEST_METHOD=GET", std::string("SCRIPT_NAME=") + kScriptName}, nullptr, 0);
  const std::string& page = g_catalogue_page;
  size_t links = 0;
  for (size_t at = page.find("<img src='glyphor2.exe?gif="); at != std::string::npos;
       at = page.find("<img src='glyphor2.exe?gif=", at + 1))
    ++links;
  const std::string end = "</BODY></HTML>\r\n\r\n";
  if (!StartsWith(page, 0, "Status: 200 OK\r\nContent-type: text/html\r\n\r\n<HTML>") ||
      page.size() < end.size() || page.compare(page.size() - end.size(), end.size(), end) != 0 ||
      links != 134)
    Fail("no catalogue page for a request without fields", page);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {
      "REQUEST_METHOD=", "CONTENT_LENGTH=", "CONTENT_TYPE=", "QUERY_STRING="};
  std::vector<std::string> environment = {std::string("SCRIPT_NAME=") + kScriptName};
  size_t at = 0;
  for (const char* name : kNames) {
    if (at >= size) break;
    const void* zero = memchr(data + at, 0, size - at);
    size_t end = zero ? static_cast<const uint8_t*>(zero) - data : size;
    environment.push_back(name + std::string(reinterpret_cast<const char*>(data + at), end - at));
    at = zero ? end + 1 : size;
  }
  const std::string answer = Serve(environment, data + at, size - at);

  if (answer == g_catalogue_page) {
    CheckNoTemporaryFiles(answer);
  } else if (StartsWith(answer, 0, "Status: 200 OK\r\nContent-type: text/html\r\n")) {
    CheckErrorPage(answer);
    CheckNoTemporaryFiles(answer);
  } else if (!IsGifAnswer(answer)) {
    Fail("answer is neither a picture, the catalogue page nor the error page", answer);
  }
  return 0;
}
