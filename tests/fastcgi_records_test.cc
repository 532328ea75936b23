// The FastCGI record layer: record streams in, bytes out, and what the
// responder saw. Every stream must give the same result whether it arrives
// whole, in two parts at any point, or byte by byte.
#include "cgi/fastcgi_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "cgi/fastcgi_connection.h"

namespace {

// Record types and statuses, as numbers on the wire.
enum : uint8_t {
  kBegin = 1,
  kAbort = 2,
  kEnd = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};
enum : uint8_t { kComplete = 0, kOverloaded = 2, kUnknownRole = 3 };
constexpr uint8_t kKeep = 1;

// ---- Building record streams ----

std::string Record(uint8_t type, uint16_t id, const std::string& content, uint8_t padding = 0,
                   uint8_t version = 1) {
  std::string r = {static_cast<char>(version),
                   static_cast<char>(type),
                   static_cast<char>(id >> 8),
                   static_cast<char>(id & 0xFF),
                   static_cast<char>(content.size() >> 8),
                   static_cast<char>(content.size() & 0xFF),
                   static_cast<char>(padding),
                   '\x5A'};  // the reserved byte: anything goes
  return r + content + std::string(padding, '\xEE');
}

// `content` in records of at most `piece` bytes, each with `padding`.
std::string Records(uint8_t type, uint16_t id, const std::string& content, size_t piece = 65535,
                    uint8_t padding = 0) {
  std::string s;
  for (size_t at = 0; at < content.size(); at += piece)
    s += Record(type, id, content.substr(at, piece), padding);
  return s;
}

// A stream: its records, then the empty record that ends it.
std::string Stream(uint8_t type, uint16_t id, const std::string& content, size_t piece = 65535,
                   uint8_t padding = 0) {
  return Records(type, id, content, piece, padding) + Record(type, id, "", padding);
}

std::string Begin(uint16_t id, uint8_t flags = 0, uint16_t role = 1) {
  return Record(kBegin, id,
                {static_cast<char>(role >> 8), static_cast<char>(role & 0xFF),
                 static_cast<char>(flags), 0, 0, 0, 0, 0});
}

std::string Length(size_t n, bool four) {
  if (!four && n < 128) return std::string(1, static_cast<char>(n));
  return {static_cast<char>((n >> 24) | 0x80), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

// One name-value pair; `four` writes even short lengths in four bytes.
std::string Pair(const std::string& name, const std::string& value, bool four = false) {
  return Length(name.size(), four) + Length(value.size(), four) + name + value;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string PairBytes(const Pairs& pairs) {
  std::string s;
  for (const auto& [name, value] : pairs) s += Pair(name, value);
  return s;
}

// A whole request: BEGIN, its PARAMS and its STDIN.
std::string Request(uint16_t id, uint8_t flags, const Pairs& params, const std::string& body = "") {
  return Begin(id, flags) + Stream(kParams, id, PairBytes(params)) + Stream(kStdin, id, body);
}

// ---- What the program sends back ----

std::string End(uint16_t id, uint8_t status) {
  return Record(kEnd, id, {0, 0, 0, 0, static_cast<char>(status), 0, 0, 0});
}

// Our own records carry no padding and a zero reserved byte.
std::string Sent(uint8_t type, uint16_t id, const std::string& content) {
  std::string r = Record(type, id, content);
  r[7] = 0;
  return r;
}

std::string SentStream(uint8_t type, uint16_t id, const std::string& content) {
  std::string s;
  for (size_t at = 0; at < content.size(); at += 65535)
    s += Sent(type, id, content.substr(at, 65535));
  return s + Sent(type, id, "");
}

std::string SentEnd(uint16_t id, uint8_t status) {
  std::string r = End(id, status);
  r[7] = 0;
  return r;
}

// The answer to a served request: STDOUT, its end, END_REQUEST.
std::string Answered(uint16_t id, const std::string& answer) {
  return SentStream(kStdout, id, answer) + SentEnd(id, kComplete);
}

// The records of `bytes`, one a line, for readable failures.
std::string Describe(const std::string& bytes) {
  std::string d;
  size_t at = 0;
  while (bytes.size() - at >= 8) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    size_t length = byte(4) << 8 | byte(5);
    char line[120];
    snprintf(line, sizeof line, "v%u type %u id %u length %zu padding %u reserved %u:", byte(0),
             byte(1), byte(2) << 8 | byte(3), length, byte(6), byte(7));
    d += line;
    size_t whole = 8 + length + byte(6);
    if (bytes.size() - at < whole) return d + " cut short\n";
    d += ' ' + bytes.substr(at + 8, std::min<size_t>(length, 40)) + '\n';
    at += whole;
  }
  if (at < bytes.size()) d += "trailing " + std::to_string(bytes.size() - at) + " bytes\n";
  return d;
}

// ---- The responder the layer calls ----

struct Seen {
  Pairs params;
  std::string body;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> g_seen;
std::string g_answer;
std::string g_log;

void TestResponder(CgiLayer::MemoryRequest& request) {
  g_seen.push_back({Pairs(request.params.begin(), request.params.end()),
                    std::string(request.body.begin(), request.body.end())});
  request.answer.text = g_answer;
  request.log = g_log;
}

// The requests served, one a line: variables and body sizes.
std::string Describe(const std::vector<Seen>& seen) {
  std::string d;
  for (const Seen& s : seen) {
    for (const auto& [name, value] : s.params)
      d += name.substr(0, 20) + "=(" + std::to_string(value.size()) + ") ";
    d += "body (" + std::to_string(s.body.size()) + ")\n";
  }
  return d;
}

struct Result {
  std::string out;
  bool open = true;
  std::vector<Seen> seen;
  bool operator==(const Result&) const = default;
};

// Feeds `stream` to a new connection in pieces ending at `cuts` (rising), then
// the rest; stops at the first false, as the platform closes the connection.
Result Feed(const std::string& stream, const std::vector<size_t>& cuts) {
  g_seen.clear();
  FastCgi::Connection connection;
  Result r;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    Platform::Outgoing out;
    r.open = FastCgi::Receive(connection, std::string_view(stream).substr(from, end - from), out,
                              TestResponder);
    r.out += Platform::OutgoingBytes(out);
    from = end;
    if (!r.open) break;
  }
  r.seen = g_seen;
  return r;
}

// The ways a stream is fed besides whole: in two parts at every point and
// byte by byte; a long stream at a spread of points and in pieces of a few
// thousand bytes.
std::vector<std::vector<size_t>> Splits(size_t size) {
  std::vector<std::vector<size_t>> splits;
  const bool small = size <= 4096;
  const size_t step = small ? 1 : size / 61;
  for (size_t at = 1; at < size; at += step) splits.push_back({at});
  if (!small) splits.push_back({7, 8, 9, size - 1});
  std::vector<size_t> pieces;
  for (size_t at = small ? 1 : 4093; at < size; at += small ? 1 : 4093) pieces.push_back(at);
  splits.push_back(pieces);
  return splits;
}

struct Case {
  std::string name;
  std::string stream;
  std::string out;  // every byte sent back
  bool open;        // the connection stays open after the stream
  std::vector<Seen> seen;
  std::string answer = "Status: 200 OK\r\n\r\nA";
  std::string log = "";
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const Pairs kGet = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "gif=30"}};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const std::string kA = "Status: 200 OK\r\n\r\nA";

  // One request, without and with KEEP_CONN.
  cases.push_back({"OneRequestCloses", Request(1, 0, kGet), Answered(1, kA), false, {{kGet, ""}}});
  cases.push_back({"KeptConnectionServesTheNext",
                   Request(1, kKeep, kGet) + Request(7, 0, {{"REQUEST_METHOD", "GET"}}),
                   Answered(1, kA) + Answered(7, kA),
                   false,
                   {{kGet, ""}, {{{"REQUEST_METHOD", "GET"}}, ""}}});
  cases.push_back({"KeptConnectionStaysOpen",
                   Request(65535, kKeep, kGet),
                   Answered(65535, kA),
                   true,
                   {{kGet, ""}}});
  // Nothing after the end of a request that did not keep the connection is
  // answered.
  cases.push_back({"NothingAfterClose",
                   Request(1, 0, kGet) + Stream(kGetValues, 0, Pair("FCGI_MAX_CONNS", "")),
                   Answered(1, kA),
                   false,
                   {{kGet, ""}}});

  // Pairs with one- and four-byte lengths: a 200-byte name, a 240 KB value
  // (its PARAMS over four records), short lengths written in four bytes, an
  // empty name and value; repeated names stay, in order.
  {
    const std::string name(200, 'N'), value(240 * 1024, 'v');
    Pairs params = {{"REQUEST_METHOD", "GET"}, {name, "x"},
                    {"QUERY_STRING", value},   {"", ""},
                    {"SHORT", "in four"},      {"REQUEST_METHOD", "HEAD"}};
    std::string bytes = Pair("REQUEST_METHOD", "GET") + Pair(name, "x") +
                        Pair("QUERY_STRING", value) + Pair("", "") +
                        Pair("SHORT", "in four", true) + Pair("REQUEST_METHOD", "HEAD");
    cases.push_back({"LongNamesAndValues",
                     Begin(1) + Stream(kParams, 1, bytes) + Stream(kStdin, 1, ""),
                     Answered(1, kA),
                     false,
                     {{params, ""}}});
  }

  // Records of any length up to 65,535 with any padding; PARAMS and STDIN
  // over many records, a record's end falling inside a pair's lengths.
  {
    const Pairs post = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "70000"}, {"Q", "gif=1"}};
    const std::string body(70000, 'b');
    cases.push_back({"FullRecordsWithPadding",
                     Begin(3) + Stream(kParams, 3, PairBytes(post), 65535, 255) +
                         Stream(kStdin, 3, body, 65535, 255),
                     Answered(3, kA),
                     false,
                     {{post, body}}});
    cases.push_back({"OneByteRecords",
                     Begin(3) + Stream(kParams, 3, PairBytes(post), 1, 7) +
                         Records(kStdin, 3, body.substr(0, 300), 1) +
                         Stream(kStdin, 3, body.substr(300), 2000, 1),
                     Answered(3, kA),
                     false,
                     {{post, body}}});
  }

  // The body: a POST keeps up to CONTENT_LENGTH and what arrived of a shorter
  // one; anything else keeps nothing; a bad or negative length keeps nothing.
  {
    auto post = [](const std::string& length) {
      return Pairs{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", length}};
    };
    struct Body {
      std::string name;
      Pairs params;
      std::string sent, kept;
    } bodies[] = {
        {"BodyUpToContentLength", post("5"), "hello world", "hello"},
        {"BodyShorterThanContentLength", post("100"), "short", "short"},
        {"BodyOfGetDropped", {{"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", "5"}}, "hello", ""},
        {"BodyOfLowerCasePostDropped",
         {{"REQUEST_METHOD", "post"}, {"CONTENT_LENGTH", "5"}},
         "hello",
         ""},
        {"BodyOfNegativeLengthDropped", post("-5"), "hello", ""},
        {"BodyOfOverflowingLengthDropped", post("1e99"), "hello", ""},
        {"BodyLengthFromLastValue",
         {{"CONTENT_LENGTH", "2"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "4"}},
         "hello",
         "hell"},
    };
    for (const Body& b : bodies)
      cases.push_back(
          {b.name,
           Begin(2) + Stream(kParams, 2, PairBytes(b.params)) + Stream(kStdin, 2, b.sent, 2),
           Answered(2, kA),
           false,
           {{b.params, b.kept}}});
  }

  // A long answer goes out in several STDOUT records; the log as STDERR
  // before it.
  {
    std::string big(150000, 'g');
    cases.push_back(
        {"LongAnswerSplit", Request(1, 0, kGet), Answered(1, big), false, {{kGet, ""}}, big});
    cases.push_back({"LogAsStderr",
                     Request(1, 0, kGet),
                     SentStream(kStderr, 1, "logged") + Answered(1, kA),
                     false,
                     {{kGet, ""}},
                     kA,
                     "logged"});
  }

  // Management records.
  {
    std::string asked = Pair("FCGI_MAX_CONNS", "") + Pair("FCGI_UNKNOWN", "") +
                        Pair("FCGI_MAX_REQS", "", true) + Pair("FCGI_MPXS_CONNS", "") +
                        Pair("fcgi_max_conns", "");
    std::string told = Pair("FCGI_MAX_CONNS", std::to_string(FastCgi::kDefaultMaxConnections)) +
                       Pair("FCGI_MAX_REQS", std::to_string(FastCgi::kMaxRequestsPerConnection)) +
                       Pair("FCGI_MPXS_CONNS", "1");
    cases.push_back({"GetValues",
                     Record(kGetValues, 0, asked) + Request(1, 0, kGet),
                     Sent(kGetValuesResult, 0, told) + Answered(1, kA),
                     false,
                     {{kGet, ""}}});
    cases.push_back({"GetValuesNothingKnown",
                     Record(kGetValues, 0, Pair("X", "")),
                     Sent(kGetValuesResult, 0, ""),
                     true,
                     {}});
    cases.push_back({"UnknownManagementType",
                     Record(200, 0, "whatever", 3) + Record(kBegin, 0, std::string(8, '\0')),
                     Sent(kUnknownType, 0, {'\xC8', 0, 0, 0, 0, 0, 0, 0}) +
                         Sent(kUnknownType, 0, {kBegin, 0, 0, 0, 0, 0, 0, 0}),
                     true,
                     {}});
  }

  // Other roles, abort, a second request on a busy connection, records of
  // other requests and types a responder does not take.
  for (uint16_t role : {0, 2, 3, 256}) {
    std::string r = std::to_string(role);
    cases.push_back({"Role" + r + "Kept",
                     Begin(4, kKeep, role) + Request(5, 0, kGet),
                     SentEnd(4, kUnknownRole) + Answered(5, kA),
                     false,
                     {{kGet, ""}}});
    cases.push_back({"Role" + r + "Closes",
                     Begin(4, 0, role) + Request(5, 0, kGet),
                     SentEnd(4, kUnknownRole),
                     false,
                     {}});
  }
  cases.push_back({"AbortKept",
                   Begin(1, kKeep) + Record(kParams, 1, Pair("A", "B")) + Record(kAbort, 1, "") +
                       Request(1, 0, kGet),
                   SentEnd(1, kComplete) + Answered(1, kA),
                   false,
                   {{kGet, ""}}});
  cases.push_back({"AbortCloses",
                   Begin(1) + Stream(kParams, 1, "") + Record(kAbort, 1, "") + Request(2, 0, kGet),
                   SentEnd(1, kComplete),
                   false,
                   {}});
  cases.push_back({"AbortOfAnotherRequestIgnored",
                   Begin(1) + Record(kAbort, 2, "") + Stream(kParams, 1, PairBytes(kGet)) +
                       Stream(kStdin, 1, ""),
                   Answered(1, kA),
                   false,
                   {{kGet, ""}}});
  // Several requests in progress on one connection, their records
  // interleaved: each is served once its body has ended, in that order.
  {
    const Pairs a = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "gif=1"}};
    const Pairs b = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "4"}};
    const std::string pa = PairBytes(a), pb = PairBytes(b);
    cases.push_back({"Interleaved",
                     Begin(1, kKeep) + Begin(2, kKeep) + Record(kParams, 2, pb.substr(0, 3)) +
                         Record(kParams, 1, pa) + Record(kParams, 2, pb.substr(3)) +
                         Record(kParams, 2, "") + Record(kStdin, 2, "bo") + Record(kParams, 1, "") +
                         Record(kStdin, 2, "dy") + Record(kStdin, 2, "") + Record(kStdin, 1, ""),
                     Answered(2, kA) + Answered(1, kA),
                     true,
                     {{b, "body"}, {a, ""}}});
    cases.push_back({"BeginOfAnIdInUseIgnored",
                     Begin(1, kKeep) + Stream(kParams, 1, pa) + Begin(1, 0) + Stream(kStdin, 1, ""),
                     Answered(1, kA),
                     true,
                     {{a, ""}}});
    cases.push_back({"AbortEndsOnlyItsOwnRequest",
                     Begin(1, kKeep) + Begin(2, kKeep) + Stream(kParams, 1, pa) +
                         Record(kAbort, 2, "") + Stream(kStdin, 1, "") + Stream(kParams, 2, pa) +
                         Stream(kStdin, 2, ""),
                     SentEnd(2, kComplete) + Answered(1, kA),
                     true,
                     {{a, ""}}});
    // A request that does not keep the connection closes it once the others
    // in progress have been answered too; they are served meanwhile.
    cases.push_back({"NotKeptClosesAfterTheOthers",
                     Begin(1, 0) + Begin(2, kKeep) + Stream(kParams, 1, pa) +
                         Stream(kStdin, 1, "") + Begin(3, kKeep) + Stream(kParams, 2, pa) +
                         Stream(kStdin, 2, "") + Stream(kParams, 3, pa) + Stream(kStdin, 3, "") +
                         Request(4, kKeep, a),
                     Answered(1, kA) + Answered(2, kA) + Answered(3, kA),
                     false,
                     {{a, ""}, {a, ""}, {a, ""}}});
    // Past the limit a request is refused as overloaded; the others go on.
    std::string begins, answers;
    std::vector<Seen> served;
    const uint16_t most = static_cast<uint16_t>(FastCgi::kMaxRequestsPerConnection);
    for (uint16_t id = 1; id <= most; ++id) begins += Begin(id, kKeep);
    for (uint16_t id = 1; id <= most; ++id) {
      begins += Stream(kParams, id, pa) + Stream(kStdin, id, "");
      answers += Answered(id, kA);
      served.push_back({a, ""});
    }
    cases.push_back(
        {"OverloadedPastTheLimit",
         begins.substr(0, most * 16) + Begin(most + 1, kKeep) + Stream(kStdin, most + 1, "") +
             begins.substr(most * 16) + Request(most + 1, kKeep, a),
         SentEnd(most + 1, kOverloaded) + answers + Answered(most + 1, kA), true, served});
    cases.back().seen.push_back({a, ""});
  }
  cases.push_back({"OtherRequestsAndTypesIgnored",
                   Record(kParams, 1, Pair("BEFORE", "BEGIN")) + Stream(kStdin, 1, "") + Begin(1) +
                       Record(kParams, 2, Pair("OTHER", "1")) +
                       Stream(kParams, 1, PairBytes(kGet)) + Record(kData, 1, "data") +
                       Record(kStdout, 1, "out") + Record(kParams, 1, Pair("AFTER", "END")) +
                       Record(kParams, 1, "") + Stream(kStdin, 2, "other") + Stream(kStdin, 1, ""),
                   Answered(1, kA),
                   false,
                   {{kGet, ""}}});
  cases.push_back({"EmptyStreamServed",
                   Begin(1) + Stream(kParams, 1, "") + Stream(kStdin, 1, ""),
                   Answered(1, kA),
                   false,
                   {{{}, ""}}});

  // Protocol faults close the connection at once: what came before is
  // answered, nothing after.
  {
    const std::string values = Record(kGetValues, 0, Pair("FCGI_MPXS_CONNS", ""));
    const std::string told = Sent(kGetValuesResult, 0, Pair("FCGI_MPXS_CONNS", "1"));
    struct Fault {
      std::string name, stream;
    } faults[] = {
        {"Version0", Record(kBegin, 1, std::string(8, '\0'), 0, 0)},
        {"Version2", Record(kGetValues, 0, "", 0, 2)},
        {"Junk", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"PairCutInName", Begin(1) + Stream(kParams, 1, Pair("NAME", "v").substr(0, 4))},
        {"PairCutInLength",
         Begin(1) + Stream(kParams, 1, Pair("A", "B") + Length(300, false).substr(0, 2))},
        {"PairCutAfterName", Begin(1) + Stream(kParams, 1, std::string("\x05", 1))},
        {"GetValuesPairCut", Record(kGetValues, 0,
                                    "\x0f"
                                    "FCGI")},
        {"StdinBeforeParamsEnd",
         Begin(1) + Record(kParams, 1, PairBytes(kGet)) + Record(kStdin, 1, "x")},
        {"EndOfStdinBeforeParams", Begin(1) + Stream(kStdin, 1, "")},
        {"ShortBegin", Record(kBegin, 1, std::string(7, '\0'), 1)},
        {"ShortBeginWhileBusy",
         Begin(1) + Stream(kParams, 1, "") + Record(kBegin, 2, std::string(2, '\0'))},
    };
    for (const Fault& f : faults)
      cases.push_back(
          {"Fault" + f.name, values + f.stream + Request(9, kKeep, kGet), told, false, {}});
  }

  // PARAMS up to the limit are taken, one byte more closes.
  {
    const std::string name = "QUERY_STRING";
    // One-byte lengths for X, a one-byte and a four-byte length for the value.
    const std::string value(FastCgi::kMaxParamsBytes - 3 - 1 - 4 - name.size(), 'q');
    const Pairs params = {{"X", ""}, {name, value}};
    cases.push_back({"ParamsAtLimit",
                     Begin(1) + Stream(kParams, 1, PairBytes(params)) + Stream(kStdin, 1, ""),
                     Answered(1, kA),
                     false,
                     {{params, ""}}});
    cases.push_back({"ParamsOverLimit",
                     Begin(1) + Stream(kParams, 1, PairBytes({{"X", ""}, {name, value + "q"}})) +
                         Stream(kStdin, 1, ""),
                     "",
                     false,
                     {}});
  }
  return cases;
}

// Pairs going out take one byte for a length below 128, four from 128 on.
TEST(Pairs, LengthsOfOneAndFourBytes) {
  for (size_t name : {0, 1, 127, 128, 200}) {
    for (size_t value : {0, 127, 128, 70000}) {
      std::string out = "x";
      FastCgi::AppendPair(out, std::string(name, 'n'), std::string(value, 'v'));
      EXPECT_EQ(out, "x" + Pair(std::string(name, 'n'), std::string(value, 'v')))
          << name << " " << value;
    }
  }
}

class Receive : public testing::TestWithParam<Case> {};

TEST_P(Receive, GivesTheSameResultHoweverTheBytesArrive) {
  const Case& c = GetParam();
  g_answer = c.answer;
  g_log = c.log;
  Result whole = Feed(c.stream, {});
  EXPECT_EQ(Describe(whole.out), Describe(c.out));
  EXPECT_TRUE(whole.out == c.out) << "the bytes sent back differ";
  EXPECT_EQ(whole.open, c.open);
  EXPECT_EQ(Describe(whole.seen), Describe(c.seen));
  EXPECT_TRUE(whole.seen == c.seen) << "the responder saw other variables or bodies";
  for (const std::vector<size_t>& cuts : Splits(c.stream.size())) {
    Result split = Feed(c.stream, cuts);
    if (!(split == whole)) {
      ADD_FAILURE() << "other result with " << cuts.size() << " cuts, the first at " << cuts[0]
                    << ":\n"
                    << Describe(split.out);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Receive, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
