// One FastCGI connection: records in, requests served, records out.
#include "cgi/fastcgi_connection.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#include "cgi/environment.h"
#include "errors/failure.h"
#include "platform/kept_room.h"

namespace FastCgi {

namespace {

size_t g_max_connections = kDefaultMaxConnections;

enum Next { kGoOn, kClose };

// After a request has ended (answered, aborted or refused): a request that
// did not ask to keep the connection closes it, once every other request in
// progress on it has been answered too.
Next AfterEnd(Connection& c, bool keep_conn) {
  if (!keep_conn) c.closing = true;
  return c.closing && c.requests.empty() ? kClose : kGoOn;
}

// Ends a request in progress with END_REQUEST and forgets it.
Next EndRequest(Connection& c, size_t index, Platform::Outgoing& out) {
  const uint16_t id = c.requests[index].id;
  const bool keep_conn = c.requests[index].keep_conn;
  AppendEndRequest(out.text, id, 0, kRequestComplete);
  c.requests.erase(c.requests.begin() + static_cast<std::ptrdiff_t>(index));
  return AfterEnd(c, keep_conn);
}

// Frames the answer as STDOUT records around its pieces: the record headers
// and the answer's text go into `out`'s text, and the constant bytes the
// answer refers to stay where they lie.
void AppendStdout(Platform::Outgoing& out, uint16_t id, const Platform::Outgoing& answer) {
  const std::string_view text = answer.text;
  const size_t size = Platform::OutgoingSize(answer);
  size_t done = 0, left_in_record = 0;
  while (done < size) {
    if (left_in_record == 0) {
      left_in_record = std::min(size - done, kMaxContent);
      AppendHeader(out.text, kStdout, id, left_in_record);
    }
    std::string_view piece;
    Platform::OutgoingPieces(answer, done, &piece, 1);
    piece = piece.substr(0, left_in_record);
    if (piece.data() >= text.data() && piece.data() < text.data() + text.size())
      out.text += piece;
    else
      out.splices.push_back({out.text.size(), piece});
    done += piece.size();
    left_in_record -= piece.size();
  }
  AppendRecords(out.text, kStdout, id, {});
}

Next AnswerRequest(Connection& c, size_t index, Platform::Outgoing& out, Responder respond) {
  InProgress& r = c.requests[index];
  respond(r.request);
  if (!r.request.log.empty()) {
    AppendRecords(out.text, kStderr, r.id, r.request.log);
    AppendRecords(out.text, kStderr, r.id, {});
  }
  AppendStdout(out, r.id, r.request.answer);
  return EndRequest(c, index, out);
}

Next GetValues(std::string_view content, Platform::Outgoing& out) {
  Pairs asked;
  if (!ReadPairs(content, asked)) return kClose;
  std::string answer;
  for (const auto& [name, value] : asked) {
    if (name == "FCGI_MAX_CONNS")
      AppendPair(answer, name, std::to_string(g_max_connections));
    else if (name == "FCGI_MAX_REQS")
      AppendPair(answer, name, std::to_string(kMaxRequestsPerConnection));
    else if (name == "FCGI_MPXS_CONNS")
      AppendPair(answer, name, "1");
  }
  AppendRecords(out.text, kGetValuesResult, 0, answer);
  return kGoOn;
}

// The request in progress with that id, or SIZE_MAX.
size_t Find(const Connection& c, uint16_t id) {
  for (size_t i = 0; i < c.requests.size(); ++i)
    if (c.requests[i].id == id) return i;
  return SIZE_MAX;
}

Next Begin(Connection& c, uint16_t id, std::string_view content, Platform::Outgoing& out) {
  if (content.size() < 8) return kClose;
  uint16_t role = static_cast<uint16_t>(static_cast<uint8_t>(content[0]) << 8 |
                                        static_cast<uint8_t>(content[1]));
  bool keep = (static_cast<uint8_t>(content[2]) & kKeepConn) != 0;
  if (Find(c, id) != SIZE_MAX) return kGoOn;  // the id is in use: the first request keeps it
  if (role != kResponder) {
    AppendEndRequest(out.text, id, 0, kUnknownRole);
    return AfterEnd(c, keep);
  }
  if (c.requests.size() >= kMaxRequestsPerConnection) {
    AppendEndRequest(out.text, id, 0, kOverloaded);
    return AfterEnd(c, keep);
  }
  c.requests.emplace_back();
  c.requests.back().id = id;
  c.requests.back().keep_conn = keep;
  return kGoOn;
}

Next Params(InProgress& r, std::string_view content) {
  if (r.params_ended) return kGoOn;  // a stream goes on after its end: ignored
  if (!content.empty()) {
    if (content.size() > kMaxParamsBytes - r.params.size()) return kClose;
    r.params.insert(r.params.end(), content.begin(), content.end());
    return kGoOn;
  }
  r.params_ended = true;
  if (!ReadPairs({r.params.data(), r.params.size()}, r.request.params)) return kClose;
  r.body_limit = CgiLayer::BodyLimit(r.request.params);
  return kGoOn;
}

Next Stdin(Connection& c, size_t index, std::string_view content, Platform::Outgoing& out,
           Responder respond) {
  InProgress& r = c.requests[index];
  if (!r.params_ended) return kClose;  // the body before the variables
  if (content.empty()) return AnswerRequest(c, index, out, respond);
  CgiLayer::AppendBody(r.request, content, r.body_limit);
  return kGoOn;
}

Next Record(Connection& c, const Header& h, std::string_view content, Platform::Outgoing& out,
            Responder respond) {
  if (h.request_id == 0) {
    if (h.type == kGetValues) return GetValues(content, out);
    std::string unknown(8, '\0');
    unknown[0] = static_cast<char>(h.type);
    AppendRecords(out.text, kUnknownType, 0, unknown);
    return kGoOn;
  }
  if (h.type == kBeginRequest) return Begin(c, h.request_id, content, out);
  // Records of a request that is not in progress are ignored, and so are the
  // types a responder does not take (DATA...).
  const size_t index = Find(c, h.request_id);
  if (index == SIZE_MAX) return kGoOn;
  switch (h.type) {
    case kAbortRequest:
      return EndRequest(c, index, out);
    case kParams:
      return Params(c.requests[index], content);
    case kStdin:
      return Stdin(c, index, content, out, respond);
    default:
      return kGoOn;
  }
}

// Handles the whole records at the front of `bytes`; returns how many bytes
// they took, or SIZE_MAX when the connection is to be closed.
size_t ReceiveRecords(Connection& c, std::string_view bytes, Platform::Outgoing& out,
                      Responder respond) {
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

namespace {

// The room `partial` keeps while no request is in progress on its
// connection: a large body's records can take up to two of the largest
// records, which a kept connection would otherwise hold on to between
// requests. (What is left of one read needs no such care: it is never more
// than a read.)
constexpr size_t kKeptPartial = 16 * 1024;

void KeepRoomSmall(Connection& c) {
  if (c.requests.empty()) Platform::KeepRoomAtMost(c.partial, kKeptPartial);
}

}  // namespace

// A record that arrives in pieces is gathered in `partial`, which only grows
// until the record is whole: a peer sending a byte at a time costs a byte of
// copying a byte.
bool Receive(Connection& c, std::string_view bytes, Platform::Outgoing& out, Responder respond) {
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
  KeepRoomSmall(c);
  return true;
}

void SetMaxConnections(size_t count) {
  g_max_connections = count;
}

size_t MaxConnections() {
  return g_max_connections;
}

}  // namespace FastCgi
