// Fuzz target: FastCGI record streams on one connection or several, served
// in-process as the program serves its connections (FastCgi::Receive with
// CgiLayer::ServeMemoryRequest answering each request).
//
// The first byte of the input chooses the connections and how their bytes
// arrive: its low two bits the number of connections (1 to 4), its other six
// bits the pieces (0: each connection's bytes all at once, at the end; 63: one
// record at a time; else pieces of that many bytes). The rest is a stream of
// records, each as long as its header says (the last may be cut short; a tail
// shorter than a header stays with the record before it). A record goes to the
// connection that its header's reserved byte names (modulo the number of
// connections), a byte the program ignores; records go in input order.
//
// What comes back on each connection must be whole records of version 1, of
// the types a responder sends, each END_REQUEST, STDOUT and STDERR for a
// request begun there. Every STDOUT stream is the answer the request got,
// closed by END_REQUEST, and that answer is exactly one of: a GIF answer for
// a catalogue picture (without a Connection line), the catalogue page, or the
// error page for a failure the program knows. Requests may be in progress
// side by side on one connection, their records interleaved; a request that
// did not keep its connection ends it once no other request is in progress:
// nothing follows the last END_REQUEST, and Receive says to close. A closed
// connection is given nothing more.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/handle_request.h"
#include "cgi/fastcgi_connection.h"
#include "cgi/memory_request.h"
#include "fuzz/answer_check.h"

namespace {

using AnswerCheck::Fail;

enum : uint8_t {
  kBegin = 1,
  kEnd = 3,
  kStdout = 6,
  kStderr = 7,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

std::string g_catalogue_page;

// The requests the responder served during one Receive call, in order.
struct Served {
  std::string script_name;  // the last SCRIPT_NAME among the variables
  std::string answer;
};
std::vector<Served> g_served;

void Respond(CgiLayer::MemoryRequest& request) {
  CgiLayer::ServeMemoryRequest(request, Glyphor::HandleRequest);
  Served served;
  for (const auto& [name, value] : request.params)
    if (name == "SCRIPT_NAME") served.script_name.assign(value);
  served.answer = Platform::OutgoingBytes(request.answer);
  AnswerCheck::CheckLog(served.answer, request.log);
  g_served.push_back(std::move(served));
}

uint8_t Byte(const std::string& s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

// Reads one pair length; false when the bytes end first.
bool ReadLength(const std::string& s, size_t& at, size_t& length) {
  if (at >= s.size()) return false;
  if (Byte(s, at) < 128) {
    length = Byte(s, at++);
    return true;
  }
  if (s.size() - at < 4) return false;
  length = size_t{Byte(s, at) & 0x7Fu} << 24 | size_t{Byte(s, at + 1)} << 16 |
           size_t{Byte(s, at + 2)} << 8 | Byte(s, at + 3);
  at += 4;
  return true;
}

// GET_VALUES_RESULT: whole pairs, each a variable the program reports.
void CheckValues(const std::string& content, const std::string& out) {
  size_t at = 0;
  while (at < content.size()) {
    size_t n, v;
    if (!ReadLength(content, at, n) || !ReadLength(content, at, v) || n + v > content.size() - at)
      Fail("GET_VALUES_RESULT with a pair cut short", out);
    const std::string name = content.substr(at, n), value = content.substr(at + n, v);
    at += n + v;
    bool number = !value.empty() && value.size() < 10 && value[0] != '0' &&
                  value.find_first_not_of("0123456789") == std::string::npos;
    if (name == "FCGI_MPXS_CONNS"
            ? value != "1"
            : (name != "FCGI_MAX_CONNS" && name != "FCGI_MAX_REQS") || !number)
      Fail("GET_VALUES_RESULT with an unknown variable or value", out);
  }
}

struct Connection {
  FastCgi::Connection state;
  bool closed = false;
  std::string bytes;                 // every byte routed here, in order
  size_t fed = 0;                    // how many of them Receive has had
  std::vector<size_t> record_ends;   // where each routed record ends in `bytes`
  std::vector<uint16_t> begin_ids;   // the request id of each record, 0 unless BEGIN_REQUEST
  std::vector<uint8_t> begin_flags;  // its flags byte, when it has one
  size_t records_fed = 0;
  // Per request id, the flags of its BEGIN_REQUEST records so far: bit 0 one
  // that keeps the connection, bit 1 one that does not.
  std::map<uint16_t, int> begun;
  // The BEGIN_REQUEST records handed over and not yet answered by an
  // END_REQUEST, by id: never fewer than the requests in progress (a piece
  // may begin an id again after its end, or begin one the program ignores).
  std::multiset<uint16_t> in_progress;
  bool closing = false;  // a request that did not keep the connection has ended
};

// The requests whose BEGIN_REQUEST record is whole within the first `fed`
// bytes count as begun.
void NoteBegun(Connection& c) {
  for (; c.records_fed < c.record_ends.size() && c.record_ends[c.records_fed] <= c.fed;
       ++c.records_fed) {
    uint16_t id = c.begin_ids[c.records_fed];
    if (id != 0) {
      c.begun[id] |= (c.begin_flags[c.records_fed] & 1) ? 1 : 2;
      c.in_progress.insert(id);
    }
  }
}

// One record the program sent.
struct Record {
  uint8_t type;
  uint16_t id;
  std::string content;
};

// Checks what one Receive call sent back on `c`, record by record; `open` is
// what it returned.
struct OutputCheck {
  Connection& c;
  const std::string& out;
  bool open;
  size_t at = 0;      // where the next record starts in `out`
  size_t served = 0;  // how many of g_served have had their answer
  bool in_stdout = false;
  uint16_t stdout_id = 0;
  std::string answer;     // the STDOUT stream so far
  bool answered = false;  // a STDOUT stream has just ended: END_REQUEST must follow

  // The record at `at`, whole and of version 1; moves past it.
  Record NextRecord() {
    if (out.size() - at < 8) Fail("output ends inside a record header", out);
    const uint8_t version = Byte(out, at), type = Byte(out, at + 1);
    const uint16_t id = static_cast<uint16_t>(Byte(out, at + 2) << 8 | Byte(out, at + 3));
    const size_t length = Byte(out, at + 4) << 8 | Byte(out, at + 5);
    const size_t whole = 8 + length + Byte(out, at + 6);
    if (version != 1) Fail("record of a version other than 1", out);
    if (out.size() - at < whole) Fail("output ends inside a record", out);
    Record record{type, id, out.substr(at + 8, length)};
    at += whole;
    return record;
  }

  void CheckRecord(const Record& r) {
    if (r.type == kGetValuesResult || r.type == kUnknownType)
      CheckManagementRecord(r);
    else
      CheckRequestRecord(r);
  }

  // GET_VALUES_RESULT or UNKNOWN_TYPE: request id 0 and a well-formed body.
  void CheckManagementRecord(const Record& r) const {
    if (r.id != 0) Fail("management record with a request id", out);
    if (r.type == kGetValuesResult) {
      CheckValues(r.content, out);
    } else if (r.content.size() != 8 || r.content[0] == kGetValues ||
               r.content.find_first_not_of('\0', 1) != std::string::npos) {
      Fail("bad UNKNOWN_TYPE", out);
    }
  }

  // STDOUT, STDERR or END_REQUEST of a request begun here; nothing comes
  // between an answer's records and its END_REQUEST.
  void CheckRequestRecord(const Record& r) {
    if (r.type != kStdout && r.type != kStderr && r.type != kEnd)
      Fail("record of a wrong type", out);
    if (!c.begun.count(r.id)) Fail("record for a request never begun", out);
    if ((in_stdout || answered) && (r.id != stdout_id || (in_stdout && r.type == kEnd)))
      Fail("answer interrupted by another record", out);
    if (answered && r.type == kStdout) Fail("STDOUT after the end of its stream", out);
    if (r.type == kStdout)
      CheckStdout(r);
    else if (r.type == kEnd)
      CheckEnd(r);
  }

  // A piece of an answer, or the empty record that ends it: the whole answer
  // is then the next served request's, and one the program may give.
  void CheckStdout(const Record& r) {
    if (!r.content.empty()) {
      in_stdout = true;
      stdout_id = r.id;
      answer += r.content;
      return;
    }
    if (served == g_served.size()) Fail("more answers than requests served", out);
    if (answer != g_served[served].answer) Fail("STDOUT is not the request's answer", out);
    AnswerCheck::CheckAnswer(answer, {g_catalogue_page, g_served[served].script_name, false});
    ++served;
    answer.clear();
    in_stdout = false;
    answered = true;
    stdout_id = r.id;
  }

  // END_REQUEST: application status 0, a known protocol status.
  void CheckEnd(const Record& r) {
    const std::string& content = r.content;
    if (content.size() != 8 || content.compare(0, 4, std::string(4, '\0')) != 0 ||
        content.compare(5, 3, std::string(3, '\0')) != 0 || Byte(content, 4) == 1 ||
        Byte(content, 4) > 3)
      Fail("bad END_REQUEST", out);
    const uint8_t status = Byte(content, 4);
    if (answered && status != 0) Fail("answer closed by an END_REQUEST that is not complete", out);
    answered = false;
    // The request that ends here was begun with or without keeping the
    // connection, as far as its BEGIN_REQUEST records agree; once such a
    // request has ended, the last request in progress closes the connection.
    if (auto it = c.in_progress.find(r.id); it != c.in_progress.end()) c.in_progress.erase(it);
    if (c.begun[r.id] == 2) c.closing = true;
    if (c.closing && c.in_progress.empty() && (open || at != out.size()))
      Fail("connection not closed after a request that did not keep it", out);
  }

  // After the last record: no answer left open, none missing.
  void Finish() const {
    if (in_stdout || answered) Fail("answer cut short", out);
    if (served != g_served.size()) Fail("request served without an answer", out);
  }
};

void CheckOutput(Connection& c, const std::string& out, bool open) {
  OutputCheck check{c, out, open};
  while (check.at < out.size()) check.CheckRecord(check.NextRecord());
  check.Finish();
}

// Hands `c` the routed bytes up to `end`, unless it is closed.
void Feed(Connection& c, size_t end) {
  if (end <= c.fed) return;
  const std::string_view piece = std::string_view(c.bytes).substr(c.fed, end - c.fed);
  c.fed = end;
  if (c.closed) return;
  NoteBegun(c);
  Platform::Outgoing out;
  g_served.clear();
  const bool open = FastCgi::Receive(c.state, piece, out, Respond);
  CheckOutput(c, Platform::OutgoingBytes(out), open);
  c.closed = !open;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_catalogue_page = AnswerCheck::ServedCataloguePage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = (data[0] & 3) + 1, piece = data[0] >> 2;
  Connection connections[4];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t at = 0, last = 0;
  while (at < input.size()) {
    size_t length = input.size() - at;
    size_t target = last;
    if (length >= 8) {
      length = std::min(length, 8 + (Byte(input, at + 4) << 8 | Byte(input, at + 5)) +
                                    size_t{Byte(input, at + 6)});
      target = Byte(input, at + 7) % count;
    }
    Connection& c = connections[target];
    const bool begin = length >= 8 && Byte(input, at + 1) == kBegin;
    c.bytes.append(input, at, length);
    c.record_ends.push_back(c.bytes.size());
    c.begin_ids.push_back(
        begin ? static_cast<uint16_t>(Byte(input, at + 2) << 8 | Byte(input, at + 3)) : 0);
    c.begin_flags.push_back(begin && length >= 11 ? Byte(input, at + 10) : 0);
    at += length;
    last = target;
    if (piece == 63) {
      Feed(c, c.bytes.size());
    } else if (piece > 0) {
      while (c.bytes.size() - c.fed >= piece) Feed(c, c.fed + piece);
    }
  }
  for (Connection& c : connections) Feed(c, c.bytes.size());
  return 0;
}
