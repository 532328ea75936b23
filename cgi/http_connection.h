// One HTTP/1.1 connection, from bytes in to bytes out: requests parsed by
// llhttp, each served as a whole as a MemoryRequest, its CGI answer framed
// as an HTTP answer.
#pragma once

#include <llhttp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/memory_request.h"
#include "platform/connections.h"

namespace Http {

// Serves one request: reads its params and body, fills its answer and log.
using Responder = void (*)(CgiLayer::MemoryRequest& request);

// What every HTTP connection of the process goes by.
struct Options {
  size_t body_limit = 1024 * 1024;  // the most bytes of body a request may send
  bool access_log = false;          // a line per request on standard error
  // Paths the program answers besides "/" and "/glyphor2.exe" (the ping, the
  // status), passed on as SCRIPT_NAME; `trusted_paths` those only a trusted
  // peer may ask for.
  std::vector<std::string> service_paths;
  std::vector<std::string> trusted_paths;
};
void SetOptions(const Options& options);
const Options& CurrentOptions();

// The most bytes of a request line, and of the header lines together.
constexpr size_t kMaxRequestLine = 8 * 1024;
constexpr size_t kMaxHeaderBlock = 8 * 1024;

// A header line as it arrived (a name or value may come in pieces).
struct Header {
  std::string name;
  std::string value;
};

// The request being read on a connection.
struct Incoming {
  std::string url;
  std::vector<Header> headers;
  bool in_value = false;  // the last piece was of a value
  size_t line_bytes = 0;  // of the request line so far
  size_t head_bytes = 0;  // of the header lines so far
  std::string body;
  int refusal = 0;     // the status a callback refused the request with
  bool ended = false;  // the whole message has arrived
  bool out_of_memory = false;
};

// One connection, from its first byte to its last. A process holds many of
// them idle: what only a request being read needs stays out of it.
struct Connection {
  llhttp_t parser = {};        // set up on the first bytes
  bool started = false;        // the parser is set up
  bool trusted = true;         // the peer may ask for the trusted paths
  bool closed = false;         // the last answer closed it
  char last_not_blank = '\n';  // of the bytes the parser has taken
  std::string peer;            // the peer's address as text, "" for a Unix socket
  // The request being read: made when bytes arrive, and freed once the
  // connection is between requests again.
  std::unique_ptr<Incoming> request;
};
// Frees what the connection holds; it is then as new.
void Reset(Connection& connection);

// Takes the bytes that arrived on the connection and appends the answers of
// the requests they complete to `out`, in order. Returns false when the
// connection is to be closed once `out` has gone out: the client asked for
// it, or its bytes broke the protocol (answered with a 4xx page first).
bool Receive(Connection& connection, std::string_view bytes, Platform::Outgoing& out,
             Responder respond);

// Whether a request is partly read on the connection.
bool Idle(const Connection& connection);

}  // namespace Http
