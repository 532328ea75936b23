// FastCGI 1.0, responder role: the records a web server and the program
// exchange, and one connection's state from bytes in to bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/cgi_layer.h"

namespace FastCgi {

// Record types.
enum RecordType : uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

// Roles, the flag of BEGIN_REQUEST, and the protocol status of END_REQUEST.
constexpr uint16_t kResponder = 1;
constexpr uint8_t kKeepConn = 1;
enum ProtocolStatus : uint8_t {
  kRequestComplete = 0,
  kCantMpxConn = 1,
  kOverloaded = 2,
  kUnknownRole = 3,
};

constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxContent = 65535;

struct Header {
  uint8_t version;
  uint8_t type;
  uint16_t request_id;
  uint16_t content_length;
  uint8_t padding_length;
};

// Reads the header at the start of `bytes`, which holds at least kHeaderSize.
Header ReadHeader(const char* bytes);

// Appends one record, or as many as its content needs (a stream's content is
// split into records of at most kMaxContent bytes; empty content gives one
// empty record, the end of a stream).
void AppendRecords(std::string& out, uint8_t type, uint16_t request_id, std::string_view content);
void AppendEndRequest(std::string& out, uint16_t request_id, uint32_t app_status,
                      uint8_t protocol_status);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Name-value pairs, each length in one byte (below 128) or four (the high bit
// set). Adds the pairs of `bytes` to `pairs`; false when a pair is cut short.
bool ReadPairs(std::string_view bytes, Pairs& pairs);
void AppendPair(std::string& out, std::string_view name, std::string_view value);

// What GET_VALUES reports: how many connections a process serves at once.
constexpr int kMaxConnections = 1000;

// Serves one request: reads its Params and Body, fills its Answer and Log.
using Responder = void (*)(CgiLayer::MemoryRequest& request);

// One connection, from its first byte to its last.
struct Connection {
  std::string partial;  // the start of a record not yet complete
  bool active = false;  // a request has begun and not yet ended
  uint16_t request_id = 0;
  bool keep_conn = false;
  bool params_ended = false;
  std::string params;  // the PARAMS stream so far
  size_t body_limit = 0;
  CgiLayer::MemoryRequest request;
};

// The most PARAMS bytes one request may send; more is a protocol fault.
constexpr size_t kMaxParamsBytes = 4 * 1024 * 1024;

// Takes the bytes that arrived on the connection. Appends what to send back
// to `out`, serving each request as a whole through `respond` once its body
// has ended. Returns false when the connection is to be closed after `out`
// has gone out: the request is done and the server did not ask to keep the
// connection, or the bytes broke the protocol.
bool Receive(Connection& connection, std::string_view bytes, std::string& out, Responder respond);

}  // namespace FastCgi
