// FastCGI 1.0: the records a web server and the program exchange, and the
// codecs of their parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Appends the header of a record of `content_length` bytes.
void AppendHeader(std::string& out, uint8_t type, uint16_t request_id, size_t content_length);
// Appends one record, or as many as its content needs (a stream's content is
// split into records of at most kMaxContent bytes; empty content gives one
// empty record, the end of a stream).
void AppendRecords(std::string& out, uint8_t type, uint16_t request_id, std::string_view content);
void AppendEndRequest(std::string& out, uint16_t request_id, uint32_t app_status,
                      uint8_t protocol_status);

// Each pair's name and value point into the bytes it was read from.
using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Name-value pairs, each length in one byte (below 128) or four (the high bit
// set). Adds the pairs of `bytes` to `pairs`; false when a pair is cut short.
bool ReadPairs(std::string_view bytes, Pairs& pairs);
void AppendPair(std::string& out, std::string_view name, std::string_view value);

}  // namespace FastCgi
