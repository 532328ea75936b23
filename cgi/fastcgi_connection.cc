// One FastCGI connection: records in, requests served, records out.
#include "cgi/fastcgi_connection.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "cgi/environment.h"
#include "cgi/form_input.h"
#include "errors/failure.h"

namespace FastCgi {

namespace {

enum Next { kGoOn, kClose };

// The two variables the body's length depends on.
enum BodyVariable { kMethod, kContentLength, kBodyVariables };
int BodyVariableIndex(std::string_view name) {
  if (name == "REQUEST_METHOD") return kMethod;
  if (name == "CONTENT_LENGTH") return kContentLength;
  return -1;
}

// How much of the body the request keeps, by the rule the CGI layer reads
// it with.
size_t BodyLimit(const Pairs& params) {
  std::string_view values[kBodyVariables];
  CgiLayer::LastValues(params, BodyVariableIndex, values, kBodyVariables);
  try {
    return CgiLayer::DeclaredBodyLength(
        values[kMethod], CgiLayer::ContentLengthValue(std::string(values[kContentLength])));
  } catch (const Errors::Failure&) {
    return 0;  // the request itself fails on the same value
  }
}

// Ends the connection's request with END_REQUEST; the connection stays when
// the server asked to keep it.
Next EndRequest(Connection& c, std::string& out) {
  AppendEndRequest(out, c.request_id, 0, kRequestComplete);
  c.active = false;
  c.params_ended = false;
  std::string().swap(c.params);
  c.request = CgiLayer::MemoryRequest{};
  return c.keep_conn ? kGoOn : kClose;
}

Next Serve(Connection& c, std::string& out, Responder respond) {
  respond(c.request);
  if (!c.request.Log.empty()) {
    AppendRecords(out, kStderr, c.request_id, c.request.Log);
    AppendRecords(out, kStderr, c.request_id, {});
  }
  if (!c.request.Answer.empty()) AppendRecords(out, kStdout, c.request_id, c.request.Answer);
  AppendRecords(out, kStdout, c.request_id, {});
  return EndRequest(c, out);
}

Next GetValues(std::string_view content, std::string& out) {
  Pairs asked;
  if (!ReadPairs(content, asked)) return kClose;
  std::string answer;
  for (const auto& [name, value] : asked) {
    if (name == "FCGI_MAX_CONNS" || name == "FCGI_MAX_REQS")
      AppendPair(answer, name, std::to_string(kMaxConnections));
    else if (name == "FCGI_MPXS_CONNS")
      AppendPair(answer, name, "0");
  }
  AppendRecords(out, kGetValuesResult, 0, answer);
  return kGoOn;
}

Next Begin(Connection& c, uint16_t id, std::string_view content, std::string& out) {
  if (content.size() < 8) return kClose;
  uint16_t role = static_cast<uint16_t>(static_cast<uint8_t>(content[0]) << 8 |
                                        static_cast<uint8_t>(content[1]));
  bool keep = (static_cast<uint8_t>(content[2]) & kKeepConn) != 0;
  if (c.active) {
    // One request at a time on a connection.
    AppendEndRequest(out, id, 0, kCantMpxConn);
    return kGoOn;
  }
  if (role != kResponder) {
    AppendEndRequest(out, id, 0, kUnknownRole);
    return keep ? kGoOn : kClose;
  }
  c.active = true;
  c.request_id = id;
  c.keep_conn = keep;
  return kGoOn;
}

Next Params(Connection& c, std::string_view content) {
  if (c.params_ended) return kGoOn;  // a stream goes on after its end: ignored
  if (!content.empty()) {
    if (content.size() > kMaxParamsBytes - c.params.size()) return kClose;
    c.params += content;
    return kGoOn;
  }
  c.params_ended = true;
  if (!ReadPairs(c.params, c.request.Params)) return kClose;
  std::string().swap(c.params);
  c.body_limit = BodyLimit(c.request.Params);
  return kGoOn;
}

Next Stdin(Connection& c, std::string_view content, std::string& out, Responder respond) {
  if (!c.params_ended) return kClose;  // the body before the variables
  if (content.empty()) return Serve(c, out, respond);
  if (c.request.BodyLost) return kGoOn;
  std::string& body = c.request.Body;
  try {
    size_t take = std::min(content.size(), c.body_limit - body.size());
    CgiLayer::GrowBody(body, body.size() + take, c.body_limit);
    body.append(content.data(), take);
  } catch (const std::bad_alloc&) {
    // No room for the body: the rest of it is read and dropped, and the
    // request is answered as out of memory once its body has ended.
    std::string().swap(body);
    c.request.BodyLost = true;
  }
  return kGoOn;
}

Next Record(Connection& c, const Header& h, std::string_view content, std::string& out,
            Responder respond) {
  if (h.request_id == 0) {
    if (h.type == kGetValues) return GetValues(content, out);
    std::string unknown(8, '\0');
    unknown[0] = static_cast<char>(h.type);
    AppendRecords(out, kUnknownType, 0, unknown);
    return kGoOn;
  }
  if (h.type == kBeginRequest) return Begin(c, h.request_id, content, out);
  // Records of a request that is not the connection's current one are
  // ignored, and so are the types a responder does not take (DATA...).
  if (!c.active || h.request_id != c.request_id) return kGoOn;
  switch (h.type) {
    case kAbortRequest:
      return EndRequest(c, out);
    case kParams:
      return Params(c, content);
    case kStdin:
      return Stdin(c, content, out, respond);
    default:
      return kGoOn;
  }
}

// Handles the whole records at the front of `bytes`; returns how many bytes
// they took, or SIZE_MAX when the connection is to be closed.
size_t ReceiveRecords(Connection& c, std::string_view bytes, std::string& out, Responder respond) {
  size_t used = 0;
  while (bytes.size() - used >= kHeaderSize) {
    Header h = ReadHeader(bytes.data() + used);
    if (h.version != 1) return SIZE_MAX;
    size_t whole = kHeaderSize + h.content_length + h.padding_length;
    if (bytes.size() - used < whole) break;
    if (Record(c, h, bytes.substr(used + kHeaderSize, h.content_length), out, respond) == kClose)
      return SIZE_MAX;
    used += whole;
  }
  return used;
}

}  // namespace

// A record that arrives in pieces is gathered in `partial`, which only grows
// until the record is whole: a peer sending a byte at a time costs a byte of
// copying a byte.
bool Receive(Connection& c, std::string_view bytes, std::string& out, Responder respond) {
  if (c.partial.empty()) {
    size_t used = ReceiveRecords(c, bytes, out, respond);
    if (used == SIZE_MAX) return false;
    c.partial.assign(bytes.substr(used));
    return true;
  }
  c.partial += bytes;
  size_t used = ReceiveRecords(c, c.partial, out, respond);
  if (used == SIZE_MAX) return false;
  c.partial.erase(0, used);
  return true;
}

}  // namespace FastCgi
