// One HTTP connection: byte streams in, answers out, and what the responder
// saw. Every stream must give the same answers whether it arrives whole or
// in two parts at any point.
#include "cgi/http_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/http_answer.h"
#include "cgi/http_gzip.h"
#include "cgi/service_counters.h"

namespace {

// The responder: an answer that shows what it was asked, as a CGI program
// writes it. A query "picture" or "page" makes it answer as that kind,
// with constant bytes spliced in.
const std::string kConstant(300, 'c');
std::vector<std::string> g_seen;

void Respond(CgiLayer::MemoryRequest& request) {
  std::string shown, query;
  for (const auto& [name, value] : request.params) {
    shown += std::string(name) + "=" + std::string(value) + "\n";
    if (name == "QUERY_STRING") query = value;
  }
  shown += "body=" + std::string(request.body.begin(), request.body.end()) + "\n";
  g_seen.push_back(shown);
  // A picture or the page is the same whatever the request's header lines.
  if (query == "picture" || query == "page") shown = query + "\n";
  CgiLayer::CountAnswerAs(query == "picture" ? CgiLayer::AnswerKind::kPicture
                          : query == "page"  ? CgiLayer::AnswerKind::kPage
                                             : CgiLayer::AnswerKind::kNotCounted);
  request.answer.text =
      "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\nCache-Control: "
      "public, max-age=60\r\n\r\n" +
      shown;
  request.answer.splices.push_back({request.answer.text.size(), kConstant});
  request.answer.text += "end\n";
}

// The answers given to `stream` fed in the pieces that `cuts` mark, all in
// one text with the Date lines' values blanked; `open` whether the
// connection stays open.
std::string Feed(const std::string& stream, const std::vector<size_t>& cuts, bool& open) {
  Http::Connection c;
  c.peer = "192.0.2.7";
  std::string answers;
  size_t at = 0;
  open = true;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    Platform::Outgoing out;
    if (open) open = Http::Receive(c, std::string_view(stream).substr(at, end - at), out, Respond);
    answers += Platform::OutgoingBytes(out);
    at = end;
  }
  Http::Reset(c);
  for (size_t d = 0; (d = answers.find("\r\nDate: ", d)) != std::string::npos; d += 8)
    answers.replace(d + 8, 29, std::string(29, '#'));
  return answers;
}

std::string Feed(const std::string& stream, bool& open) {
  return Feed(stream, {}, open);
}

// The status of each answer in `answers`, in order.
std::vector<int> Statuses(const std::string& answers) {
  std::vector<int> statuses;
  for (size_t at = 0; (at = answers.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
    if (at == 0 || answers.compare(at - 2, 2, "\r\n") == 0 || answers[at - 1] == '\n')
      statuses.push_back(std::stoi(answers.substr(at + 9, 3)));
  return statuses;
}

const std::string kGet = "GET /?a=1 HTTP/1.1\r\nHost: h\r\n\r\n";

struct BadCase {
  const char* name;
  std::string stream;
  int status;
};

// Each input is refused with its status, the connection closed after it;
// what follows it on the connection is never served.
TEST(HttpConnection, RefusesBadInputAndCloses) {
  Http::SetOptions({});
  const std::string big(9000, 'x');
  const BadCase cases[] = {
      {"long request line", "GET /" + big + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
      {"long header block", "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + big + "\r\n\r\n", 431},
      {"many header lines",
       "GET / HTTP/1.1\r\nHost: h\r\n" +
           [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
             return s;
           }() +
           "\r\n",
       431},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, 'b') + "\r\n0\r\n\r\n",
       413},
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"chunk without its line end",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       400},
      {"obsolete line fold", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n", 400},
      {"bare CR after the request line", "GET / HTTP/1.1\rHost: h\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400},
      {"bad version", "GET / HTTP/7.5\r\nHost: h\r\n\r\n", 400},
      {"CONNECT", "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", 405},
      {"Transfer-Encoding not chunked last",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
  };
  for (const BadCase& bad : cases) {
    SCOPED_TRACE(bad.name);
    g_seen.clear();
    bool open;
    const std::string answers = Feed(bad.stream + kGet, open);
    EXPECT_FALSE(open);
    EXPECT_EQ(Statuses(answers), std::vector<int>{bad.status}) << answers;
    EXPECT_NE(answers.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(g_seen.empty());
  }
}

// Answered with a short page, the connection kept: the request itself was
// well formed.
TEST(HttpConnection, AnswersUnknownPathsAndMethodsAndGoesOn) {
  Http::SetOptions({});
  struct Case {
    std::string request;
    int status;
    const char* line;
  } cases[] = {
      {"GET /other HTTP/1.1\r\nHost: h\r\n\r\n", 404, nullptr},
      {"GET /glyphor2.exe/more HTTP/1.1\r\nHost: h\r\n\r\n", 404, nullptr},
      {"DELETE / HTTP/1.1\r\nHost: h\r\n\r\n", 405, "\r\nAllow: GET, HEAD, POST\r\n"},
      {"GET /other HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 404,
       nullptr},
      {"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab", 405,
       "\r\nAllow: GET, HEAD, POST\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    g_seen.clear();
    bool open;
    const std::string answers = Feed(k.request + kGet, open);
    EXPECT_TRUE(open);
    EXPECT_EQ(Statuses(answers), (std::vector<int>{k.status, 200}));
    if (k.line) {
      EXPECT_NE(answers.find(k.line), std::string::npos);
    }
    EXPECT_EQ(g_seen.size(), 1u);
  }
}

// The responder sees the request as a web server passes it to a CGI
// program.
TEST(HttpConnection, PassesTheRequestAsCgiVariables) {
  Http::SetOptions({});
  g_seen.clear();
  bool open;
  Feed(
      "POST /glyphor2.exe?gif=3 HTTP/1.1\r\nHost: example.org:8080\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nUser-Agent: t\r\nX_Under: no\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n2\r\n&b\r\n0\r\n\r\n",
      open);
  ASSERT_EQ(g_seen.size(), 1u);
  for (const char* line :
       {"REQUEST_METHOD=POST\n", "SCRIPT_NAME=/glyphor2.exe\n", "QUERY_STRING=gif=3\n",
        "SERVER_PROTOCOL=HTTP/1.1\n", "REMOTE_ADDR=192.0.2.7\n", "CONTENT_LENGTH=5\n",
        "CONTENT_TYPE=application/x-www-form-urlencoded\n", "HTTP_USER_AGENT=t\n",
        "SERVER_NAME=example.org\n", "SERVER_PORT=8080\n", "body=a=1&b\n"})
    EXPECT_NE(g_seen[0].find(line), std::string::npos) << line << " in\n" << g_seen[0];
  EXPECT_EQ(g_seen[0].find("X_UNDER"), std::string::npos);
  EXPECT_EQ(g_seen[0].find("HTTP_CONTENT"), std::string::npos);
}

// The framing of an answer: the status line, one Content-Length that is
// the body's, Date, the CGI lines kept, and the body with its constant
// bytes; HEAD without the body.
TEST(HttpConnection, FramesTheCgiAnswer) {
  Http::SetOptions({});
  bool open;
  const std::string answer = Feed("GET /?x HTTP/1.1\r\nHost: h\r\n\r\n", open);
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = answer.substr(0, head_end + 2), body = answer.substr(head_end + 4);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(head.find("Content-Length: 1\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Status:"), std::string::npos);
  EXPECT_NE(body.find(kConstant + "end\n"), std::string::npos);
  EXPECT_TRUE(open);

  // HEAD: the same header lines, no body.
  const std::string picture = Feed("GET /?picture HTTP/1.1\r\nHost: h\r\n\r\n", open);
  const std::string head_only = Feed("HEAD /?picture HTTP/1.1\r\nHost: h\r\n\r\n", open);
  EXPECT_EQ(head_only, picture.substr(0, picture.find("\r\n\r\n") + 4));
}

// Which answers close the connection.
TEST(HttpConnection, KeepsOrClosesAsTheClientAsks) {
  Http::SetOptions({});
  struct Case {
    std::string request;
    bool open;
    const char* line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, nullptr},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, "Connection: close"},
      {"GET / HTTP/1.0\r\n\r\n", false, "Connection: close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "Connection: keep-alive"},
      // An upgrade the program does not take: answered as HTTP/1.1.
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: "
       "h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n",
       true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    g_seen.clear();
    bool open;
    const std::string answers = Feed(k.request + kGet, open);
    EXPECT_EQ(open, k.open);
    EXPECT_EQ(g_seen.size(), k.open ? 2u : 1u);
    if (k.line) {
      EXPECT_NE(answers.find(std::string("\r\n") + k.line + "\r\n"), std::string::npos);
    }
  }
}

// Pipelined requests, with bodies and 100-continue among them: answered in
// order, and the same answers however the stream is cut.
TEST(HttpConnection, AnswersPipelinedRequestsInOrderHoweverSplit) {
  Http::SetOptions({});
  const std::string stream =
      "GET /?one HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /glyphor2.exe HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
      "Expect: 100-continue\r\n\r\nabcd"
      "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2;ext=1\r\nxy\r\n0\r\nTrailer: t\r\n\r\n"
      "HEAD /?two HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /?three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
      "GET /?never HTTP/1.1\r\nHost: h\r\n\r\n";
  bool open;
  g_seen.clear();
  const std::string whole = Feed(stream, open);
  EXPECT_FALSE(open);
  EXPECT_EQ(Statuses(whole), (std::vector<int>{200, 100, 200, 404, 200, 200, 200}));
  ASSERT_EQ(g_seen.size(), 5u);
  EXPECT_NE(g_seen[0].find("QUERY_STRING=one\n"), std::string::npos);
  EXPECT_NE(g_seen[1].find("body=abcd\n"), std::string::npos);
  EXPECT_NE(g_seen[2].find("body=xy\n"), std::string::npos);
  EXPECT_NE(g_seen[4].find("QUERY_STRING=three\n"), std::string::npos);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    bool split_open;
    ASSERT_EQ(Feed(stream, {cut}, split_open), whole) << "cut at " << cut;
    ASSERT_FALSE(split_open);
  }
  std::vector<size_t> every_byte;
  for (size_t cut = 1; cut < stream.size(); ++cut) every_byte.push_back(cut);
  EXPECT_EQ(Feed(stream, every_byte, open), whole);
}

std::string HeaderValue(const std::string& answer, const std::string& name) {
  const size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 4;
  return answer.substr(from, answer.find("\r\n", from) - from);
}

// Pictures and the page carry a strong ETag, and a matching If-None-Match
// gets 304 without a body; other answers carry none.
TEST(HttpConnection, ValidatesPicturesAndThePage) {
  Http::SetOptions({});
  bool open;
  for (const char* query : {"picture", "page"}) {
    SCOPED_TRACE(query);
    const std::string get = std::string("GET /?") + query + " HTTP/1.1\r\nHost: h\r\n";
    const std::string first = Feed(get + "\r\n", open);
    const std::string tag = HeaderValue(first, "ETag");
    ASSERT_EQ(tag.size(), 18u);
    EXPECT_EQ(tag.front(), '"');
    for (const std::string& match : {tag, "\"x\", " + tag, "W/" + tag, std::string("*")}) {
      const std::string again = Feed(get + "If-None-Match: " + match + "\r\n\r\n", open);
      EXPECT_EQ(Statuses(again), std::vector<int>{304});
      EXPECT_EQ(HeaderValue(again, "ETag"), tag);
      EXPECT_EQ(HeaderValue(again, "Cache-Control"), "public, max-age=60");
      EXPECT_EQ(again.substr(again.find("\r\n\r\n") + 4), "");
    }
    EXPECT_EQ(Statuses(Feed(get + "If-None-Match: \"other\"\r\n\r\n", open)),
              std::vector<int>{200});
  }
  EXPECT_EQ(HeaderValue(Feed("GET /?other HTTP/1.1\r\nHost: h\r\n\r\n", open), "ETag"), "");
  EXPECT_EQ(HeaderValue(Feed("POST /?page HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", open),
                        "ETag"),
            "");
}

// The page goes gzipped to a client that takes gzip, as it is to others;
// each variant has a tag of its own.
TEST(HttpConnection, GzipsThePageForClientsThatTakeIt) {
  if (!Http::GzipAvailable()) GTEST_SKIP() << "built without zlib";
  Http::SetOptions({});
  bool open;
  const std::string get = "GET /?page HTTP/1.1\r\nHost: h\r\n";
  const std::string plain = Feed(get + "Accept-Encoding: br\r\n\r\n", open);
  const std::string gzipped = Feed(get + "Accept-Encoding: br, gzip;q=0.5\r\n\r\n", open);
  const std::string refused = Feed(get + "Accept-Encoding: gzip;q=0\r\n\r\n", open);
  EXPECT_EQ(HeaderValue(plain, "Content-Encoding"), "");
  EXPECT_EQ(HeaderValue(refused, "Content-Encoding"), "");
  EXPECT_EQ(HeaderValue(gzipped, "Content-Encoding"), "gzip");
  for (const std::string* a : {&plain, &gzipped})
    EXPECT_EQ(HeaderValue(*a, "Vary"), "Accept-Encoding");
  EXPECT_NE(HeaderValue(plain, "ETag"), HeaderValue(gzipped, "ETag"));
  const std::string body = gzipped.substr(gzipped.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(std::to_string(body.size()), HeaderValue(gzipped, "Content-Length"));
  const std::string again = Feed(
      get + "Accept-Encoding: gzip\r\nIf-None-Match: " + HeaderValue(gzipped, "ETag") + "\r\n\r\n",
      open);
  EXPECT_EQ(Statuses(again), std::vector<int>{304});
  // The plain page's tag does not stand for the gzipped one.
  EXPECT_EQ(Statuses(Feed(get + "Accept-Encoding: gzip\r\nIf-None-Match: " +
                              HeaderValue(plain, "ETag") + "\r\n\r\n",
                          open)),
            std::vector<int>{200});
}

// The ping's and status's paths pass as their own SCRIPT_NAME; the trusted
// ones only for a trusted peer.
TEST(HttpConnection, ServesServicePathsToTheirPeers) {
  Http::Options options;
  options.service_paths = {"/ping"};
  options.trusted_paths = {"/status"};
  Http::SetOptions(options);
  for (bool trusted : {true, false}) {
    Http::Connection c;
    c.trusted = trusted;
    Platform::Outgoing out;
    g_seen.clear();
    ASSERT_TRUE(Http::Receive(c,
                              "GET /ping HTTP/1.1\r\nHost: h\r\n\r\nGET /status?json "
                              "HTTP/1.1\r\nHost: h\r\n\r\n",
                              out, Respond));
    EXPECT_EQ(Statuses(Platform::OutgoingBytes(out)), (std::vector<int>{200, trusted ? 200 : 404}));
    ASSERT_EQ(g_seen.size(), trusted ? 2u : 1u);
    EXPECT_NE(g_seen[0].find("SCRIPT_NAME=/ping\n"), std::string::npos);
    if (trusted) {
      EXPECT_NE(g_seen[1].find("SCRIPT_NAME=/status\n"), std::string::npos);
    }
    Http::Reset(c);
  }
  Http::SetOptions({});
}

// A smaller body limit refuses a body over it, declared or chunked, and
// takes one at it.
TEST(HttpConnection, TakesBodiesUpToTheLimit) {
  Http::Options options;
  options.body_limit = 10;
  Http::SetOptions(options);
  bool open;
  EXPECT_EQ(
      Statuses(Feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", open)),
      std::vector<int>{200});
  EXPECT_EQ(Statuses(Feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n", open)),
            std::vector<int>{413});
  EXPECT_EQ(Statuses(Feed("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\n01234\r\n6\r\n567890\r\n0\r\n\r\n",
                          open)),
            std::vector<int>{413});
  EXPECT_FALSE(open);
  Http::SetOptions({});
}

TEST(HttpAnswer, ReadsAcceptEncoding) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {{"gzip", true},
               {"GZIP", true},
               {"deflate, gzip", true},
               {"gzip;q=0.001", true},
               {"gzip; q=0", false},
               {"gzip;q=0.000", false},
               {"*", true},
               {"identity", false},
               {"", false},
               {"x-gzip2", false},
               {"br;q=1, *;q=0", false}};
  for (const Case& k : cases) EXPECT_EQ(Http::AcceptsGzip(k.value), k.gzip) << k.value;
}

}  // namespace
