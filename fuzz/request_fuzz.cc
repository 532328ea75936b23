// Fuzz target: one whole request served in-process, as the program serves it.
//
// The input is REQUEST_METHOD, CONTENT_LENGTH, CONTENT_TYPE and QUERY_STRING,
// each ended by a zero byte, then the request body (any bytes). A variable
// whose part the input does not reach is absent from the environment.
//
// Every answer must be exactly one of: a GIF answer for a catalogue picture,
// the catalogue page (the bytes the program gives for a request without
// fields), or the error page for a failure the program knows.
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

#include "app/handle_request.h"
#include "cgi/cgi_main.h"
#include "fuzz/answer_check.h"

extern char** environ;

namespace {

constexpr const char* kScriptName = "/glyphor2.exe";

int g_input = -1;   // memory file behind standard input
int g_output = -1;  // memory file that stands in for standard output during a request
int g_saved_stdout = -1;
int g_log = -1;  // memory file that stands in for standard error during a request
int g_saved_stderr = -1;
std::string g_catalogue_page;

void Check(bool ok) {
  if (!ok) {
    perror("request_fuzz setup");
    abort();
  }
}

// Every byte in a memory file.
std::string Contents(int fd) {
  struct stat st;
  Check(fstat(fd, &st) == 0);
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  if (!bytes.empty())
    Check(pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// Serves one request with the given environment and body; returns every byte
// the request wrote to standard output, and puts what it wrote to standard
// error into `log`.
std::string Serve(const std::vector<std::string>& environment, const uint8_t* body, size_t size,
                  std::string& log) {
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
  Check(ftruncate(g_log, 0) == 0);
  Check(lseek(g_log, 0, SEEK_SET) == 0);
  Check(dup2(g_log, STDERR_FILENO) == STDERR_FILENO);

  CgiLayer::ResetState();
  CgiLayer::ServeRequest(CgiLayer::kProcessRequest, Glyphor::HandleRequest);

  Check(dup2(g_saved_stderr, STDERR_FILENO) == STDERR_FILENO);
  Check(dup2(g_saved_stdout, STDOUT_FILENO) == STDOUT_FILENO);
  environ = saved_environ;
  log = Contents(g_log);
  return Contents(g_output);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_input = memfd_create("glyphor-stdin", MFD_CLOEXEC);
  g_output = memfd_create("glyphor-stdout", MFD_CLOEXEC);
  g_log = memfd_create("glyphor-stderr", MFD_CLOEXEC);
  Check(g_input >= 0 && g_output >= 0 && g_log >= 0);
  g_saved_stderr = dup(STDERR_FILENO);
  Check(g_saved_stderr >= 0);
  Check(dup2(g_input, STDIN_FILENO) == STDIN_FILENO);
  g_saved_stdout = dup(STDOUT_FILENO);
  Check(g_saved_stdout >= 0);

  std::string log;
  g_catalogue_page =
      Serve({"REQUEST_METHOD=GET", std::string("SCRIPT_NAME=") + kScriptName}, nullptr, 0, log);
  AnswerCheck::CheckCataloguePage(g_catalogue_page);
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
  std::string log;
  const std::string answer = Serve(environment, data + at, size - at, log);

  AnswerCheck::CheckAnswer(answer, {g_catalogue_page, kScriptName, true});
  AnswerCheck::CheckLog(answer, log);
  return 0;
}
