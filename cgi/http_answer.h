// HTTP answers: a CGI answer framed with a status line and the header lines
// HTTP asks for, and the short pages the connection answers itself.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/connections.h"

namespace Http {

// What the answer depends on besides the CGI answer.
struct AnswerFrame {
  bool head = false;        // HEAD: the header lines only
  bool close = false;       // the connection closes after the answer
  bool keep_alive = false;  // an HTTP/1.0 client asked to keep it
  bool cacheable = false;   // a picture or the catalogue page: ETag, 304
  bool page = false;        // the catalogue page: gzip for a client that takes it
  bool accepts_gzip = false;
  std::string_view if_none_match;
};

// What went out, for the access log.
struct Sent {
  int status = 0;
  size_t body_bytes = 0;
};

// Appends the HTTP answer made of `cgi` (header lines, a blank line, the
// body) to `out`: the Status line becomes the status line, Content-Length
// and Date are the connection's own, and the body's constant bytes stay
// spliced, not copied.
Sent AppendCgiAnswer(Platform::Outgoing& out, const Platform::Outgoing& cgi,
                     const AnswerFrame& frame);

// Appends a short HTML page with that status (400, 404, 405, 413, 414,
// 431...); 405 carries Allow.
Sent AppendStatusPage(Platform::Outgoing& out, int status, const AnswerFrame& frame);

// "HTTP/1.1 100 Continue" and its blank line.
void AppendContinue(Platform::Outgoing& out);

// Whether two texts are the same but for the case of ASCII letters (header
// names, tokens).
bool SameLetters(std::string_view a, std::string_view b);

// Whether an Accept-Encoding value takes gzip.
bool AcceptsGzip(std::string_view accept_encoding);
// Whether an If-None-Match value names `etag` (or is "*").
bool NoneMatchNames(std::string_view if_none_match, std::string_view etag);

}  // namespace Http
