// One FastCGI connection (responder role), from bytes in to bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/fastcgi_records.h"
#include "cgi/memory_request.h"
#include "platform/connections.h"

namespace FastCgi {

// How many connections a process serves at once, FastCGI and HTTP together
// (GLYPHOR_MAX_CONNECTIONS; more wait in the listen queue): the default and
// the most it may be set to. GET_VALUES reports it as FCGI_MAX_CONNS.
constexpr size_t kDefaultMaxConnections = 1000;
constexpr size_t kMostConnections = 1000000;
void SetMaxConnections(size_t count);
size_t MaxConnections();

// What GET_VALUES reports as FCGI_MAX_REQS: how many requests may be in
// progress on one connection (their records may come interleaved).
constexpr size_t kMaxRequestsPerConnection = 16;

// Serves one request: reads its params and body, fills its answer and log.
using Responder = void (*)(CgiLayer::MemoryRequest& request);

// One request in progress on a connection: begun, its body not yet ended.
struct InProgress {
  uint16_t id = 0;
  bool keep_conn = false;
  bool params_ended = false;
  // The PARAMS stream; once it has ended, the request's params point into
  // it. (A vector: moving it keeps its bytes where they are.)
  std::vector<char> params;
  size_t body_limit = 0;
  CgiLayer::MemoryRequest request;
};

// One connection, from its first byte to its last.
struct Connection {
  std::string partial;  // the start of a record not yet complete
  std::vector<InProgress> requests;
  // A request that did not keep the connection has ended: it closes once no
  // request is in progress.
  bool closing = false;
};

// The most PARAMS bytes one request may send; more is a protocol fault.
constexpr size_t kMaxParamsBytes = 4 * 1024 * 1024;

// Takes the bytes that arrived on the connection. Appends what to send back
// to `out`, serving each request as a whole through `respond` once its body
// has ended. Returns false when the connection is to be closed after `out`
// has gone out: the request is done and the server did not ask to keep the
// connection, or the bytes broke the protocol.
bool Receive(Connection& connection, std::string_view bytes, Platform::Outgoing& out,
             Responder respond);

}  // namespace FastCgi
