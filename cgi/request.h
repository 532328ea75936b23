// Where a request comes from and where its answer and its log line go: the
// CGI process's own environment and standard streams, or a request held in
// memory (FastCGI). The layer reaches the request it serves only through
// this, and never asks which one it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cgi/body_bytes.h"

namespace CgiLayer {

struct RequestIo {
  // Fills the captured meta-variables (environment.h's Captured).
  void (*capture)();
  // Puts what arrives of the body, at most `wanted` bytes, into `body`.
  void (*read_body)(BodyBytes& body, size_t wanted);
  // One write of the answer: `text`, with `constant` (bytes that live as
  // long as the process) in its place after the first `constant_at` bytes.
  bool (*write_answer)(std::string_view text, size_t constant_at, std::string_view constant);
  // Back to the start of the answer, and its end at the current position.
  void (*rewind_answer)();
  void (*cut_answer)();
  // One line of the server's error log, without the program's name and the
  // line end, which are put around it.
  void (*log_line)(std::string_view line);
  // Whether the answer speaks for the client's connection: a CGI program's
  // does; over FastCGI the client's connection belongs to the web server.
  bool owns_client_connection;
};

// The request being served: set by ServeRequest for its whole run.
const RequestIo& CurrentRequest();
void SetCurrentRequest(const RequestIo& request);

// The CGI process's request: its environment, standard input and output,
// and standard error.
extern const RequestIo kProcessRequest;

}  // namespace CgiLayer
