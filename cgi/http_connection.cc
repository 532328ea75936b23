// One HTTP/1.1 connection: llhttp reads the requests, each is served as a
// MemoryRequest, and its answer goes out framed by http_answer.
#include "cgi/http_connection.h"

#include <llhttp.h>

#include <memory>
#include <new>
#include <string>

#include "cgi/http_access_log.h"
#include "cgi/http_answer.h"
#include "cgi/service_counters.h"
#include "platform/kept_room.h"

namespace Http {

namespace {

// During Receive: where the connection's answers go, and the bytes the
// parser has.
Platform::Outgoing* g_out = nullptr;
const char* g_parsing = nullptr;
// The request of the last connection that went between requests, for the
// next connection that has bytes: request after request, no allocation.
std::unique_ptr<Incoming> g_spare;

// The room a buffer that serves request after request keeps for the next.
constexpr size_t kKeptRoom = 64 * 1024;

// Made on first use: a CGI process never touches it.
Options& TheOptions() {
  static Options options;
  return options;
}

const Header* Find(const Incoming& r, std::string_view name) {
  for (const Header& h : r.headers)
    if (SameLetters(h.name, name)) return &h;
  return nullptr;
}

std::string_view ValueOf(const Incoming& r, std::string_view name) {
  const Header* h = Find(r, name);
  return h ? std::string_view(h->value) : std::string_view();
}

Connection& Of(llhttp_t* parser) {
  return *static_cast<Connection*>(parser->data);
}

// A callback that refuses the request: the status to answer with, and an
// error that stops the parser.
int Refuse(llhttp_t* parser, int status) {
  Of(parser).request->refusal = status;
  return HPE_USER;
}

// No room for what a callback keeps: the parser stops, and Receive gives
// the failure to its caller (an exception must not pass through the
// parser's C frames).
template <typename Body>
int Guarded(llhttp_t* parser, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    Of(parser).request->out_of_memory = true;
    return HPE_USER;
  }
}

// Empties a request for the next one on the connection, keeping the room
// of its buffers (up to kKeptRoom each).
void ClearIncoming(Incoming& r) {
  Incoming next;
  next.url.swap(r.url);
  next.headers.swap(r.headers);
  next.body.swap(r.body);
  Platform::ClearKeepingRoom(next.url, kKeptRoom);
  Platform::ClearKeepingRoom(next.headers, kKeptRoom);
  Platform::ClearKeepingRoom(next.body, kKeptRoom);
  r = std::move(next);
}

int OnMessageBegin(llhttp_t* parser) {
  ClearIncoming(*Of(parser).request);
  return 0;
}

int OnLinePart(llhttp_t* parser, const char*, size_t length) {
  Incoming& r = *Of(parser).request;
  r.line_bytes += length;
  return r.line_bytes > kMaxRequestLine ? Refuse(parser, 414) : 0;
}

int OnUrl(llhttp_t* parser, const char* at, size_t length) {
  if (OnLinePart(parser, at, length) != 0) return HPE_USER;
  return Guarded(parser, [&] {
    Of(parser).request->url.append(at, length);
    return 0;
  });
}

// Bytes of a header line: a CR or LF inside a value is a bare CR or an
// obsolete line fold.
int OnHeaderPart(llhttp_t* parser, const char* at, size_t length, bool value) {
  Incoming& r = *Of(parser).request;
  r.head_bytes += length;
  if (r.head_bytes > kMaxHeaderBlock) return Refuse(parser, 431);
  if (!value && (r.in_value || r.headers.empty())) {
    r.head_bytes += 4;  // ": " and the line end
    r.headers.emplace_back();
  }
  r.in_value = value;
  std::string& part = value ? r.headers.back().value : r.headers.back().name;
  for (size_t i = 0; i < length; ++i)
    if (at[i] == '\r' || at[i] == '\n') return Refuse(parser, 400);
  part.append(at, length);
  return 0;
}

int OnHeaderField(llhttp_t* parser, const char* at, size_t length) {
  return Guarded(parser, [&] { return OnHeaderPart(parser, at, length, false); });
}

// Whether a value's bytes at `at` follow a line end and blanks: an obsolete
// line fold, which the parser passes as part of the value. What comes
// before them is in the bytes being parsed, or was the last byte other than
// a blank of those before.
bool Folded(const Connection& c, const char* at) {
  const char* p = at;
  while (p > g_parsing && (p[-1] == ' ' || p[-1] == '\t')) --p;
  return (p > g_parsing ? p[-1] : c.last_not_blank) == '\n';
}

int OnHeaderValue(llhttp_t* parser, const char* at, size_t length) {
  if (Of(parser).request->headers.empty() || Folded(Of(parser), at)) return Refuse(parser, 400);
  return Guarded(parser, [&] { return OnHeaderPart(parser, at, length, true); });
}

int OnHeadersComplete(llhttp_t* parser) {
  Connection& c = Of(parser);
  Incoming& r = *c.request;
  int hosts = 0;
  for (const Header& h : r.headers)
    if (SameLetters(h.name, "Host")) ++hosts;
  // HTTP/1.1 asks for exactly one Host line.
  if (hosts > 1 || (hosts == 0 && parser->http_major == 1 && parser->http_minor >= 1))
    return Refuse(parser, 400);
  // The connection speaks nothing but HTTP/1.1: an Upgrade line is ignored,
  // and a CONNECT's tunnel is refused with the connection.
  if (parser->method == HTTP_CONNECT) return Refuse(parser, 405);
  parser->upgrade = 0;
  const bool chunked = (parser->flags & F_CHUNKED) != 0;
  const bool has_body = chunked || parser->content_length > 0;
  if (!chunked && (parser->flags & F_CONTENT_LENGTH) &&
      parser->content_length > TheOptions().body_limit)
    return Refuse(parser, 413);
  if (has_body && parser->http_major == 1 && parser->http_minor >= 1) {
    const Header* expect = Find(r, "Expect");
    if (expect && SameLetters(expect->value, "100-continue"))
      return Guarded(parser, [&] {
        AppendContinue(*g_out);
        return 0;
      });
  }
  return 0;
}

int OnBody(llhttp_t* parser, const char* at, size_t length) {
  Incoming& r = *Of(parser).request;
  if (length > TheOptions().body_limit - r.body.size()) return Refuse(parser, 413);
  return Guarded(parser, [&] {
    r.body.append(at, length);
    return 0;
  });
}

// The request is whole: the parser stops after it, so that it is answered
// before the next one is read.
int OnMessageComplete(llhttp_t* parser) {
  Of(parser).request->ended = true;
  return HPE_PAUSED;
}

// Made by the first HTTP connection: a CGI process never touches the parser.
const llhttp_settings_t& Settings() {
  static const llhttp_settings_t settings = [] {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_message_begin = OnMessageBegin;
    s.on_method = OnLinePart;
    s.on_version = OnLinePart;
    s.on_url = OnUrl;
    s.on_header_field = OnHeaderField;
    s.on_header_value = OnHeaderValue;
    s.on_headers_complete = OnHeadersComplete;
    s.on_body = OnBody;
    s.on_message_complete = OnMessageComplete;
    return s;
  }();
  return settings;
}

// The request target's path and query; an absolute URL loses its scheme
// and authority.
void SplitTarget(std::string_view url, std::string_view& path, std::string_view& query) {
  if (url.size() > 7 &&
      (SameLetters(url.substr(0, 7), "http://") || SameLetters(url.substr(0, 8), "https://"))) {
    const size_t slash = url.find('/', url.find("//") + 2);
    url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  }
  const size_t mark = url.find('?');
  path = url.substr(0, mark);
  query = mark == std::string_view::npos ? std::string_view() : url.substr(mark + 1);
}

// The SCRIPT_NAME a path is served under, or "" for a path not served.
std::string_view ScriptNameOf(const Connection& c, std::string_view path) {
  if (path == "/" || path == "/glyphor2.exe") return "/glyphor2.exe";
  for (const std::string& p : TheOptions().service_paths)
    if (path == p) return p;
  if (c.trusted)
    for (const std::string& p : TheOptions().trusted_paths)
      if (path == p) return p;
  return {};
}

// Where a request's variables are made, kept from one request to the next
// with their room (beyond kKeptRoom, the room goes back).
struct Scratch {
  CgiLayer::MemoryRequest request;
  std::string text;            // the variables' names and values, one after the other
  std::vector<size_t> bounds;  // where each name, then each value, ends in `text`
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

void AddVariable(Scratch& s, std::string_view name, std::string_view value) {
  s.text += name;
  s.bounds.push_back(s.text.size());
  s.text += value;
  s.bounds.push_back(s.text.size());
}

// A header line's variable: its name in capitals after "HTTP_", "-" as "_".
void AddHeaderVariable(Scratch& s, std::string_view name, std::string_view value) {
  s.text += "HTTP_";
  for (char ch : name)
    s.text += ch == '-' ? '_' : (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
  s.bounds.push_back(s.text.size());
  s.text += value;
  s.bounds.push_back(s.text.size());
}

// The request's variables, as a web server passes them to a CGI program, in
// the scratch's text and its request's params.
void MakeVariables(const Connection& c, const Incoming& r, llhttp_t* parser,
                   std::string_view script_name, std::string_view query, Scratch& s) {
  Platform::ClearKeepingRoom(s.text, kKeptRoom);
  s.bounds.clear();
  const char* method = llhttp_method_name(static_cast<llhttp_method_t>(parser->method));
  char protocol[] = "HTTP/1.1";  // the parser takes one digit of each
  protocol[5] = static_cast<char>('0' + parser->http_major % 10);
  protocol[7] = static_cast<char>('0' + parser->http_minor % 10);
  AddVariable(s, "GATEWAY_INTERFACE", "CGI/1.1");
  AddVariable(s, "SERVER_PROTOCOL", protocol);
  AddVariable(s, "REQUEST_METHOD", method);
  AddVariable(s, "SCRIPT_NAME", script_name);
  AddVariable(s, "QUERY_STRING", query);
  AddVariable(s, "REQUEST_URI", r.url);
  AddVariable(s, "REMOTE_ADDR", c.peer);
  if (std::string_view(method) == "POST")
    AddVariable(s, "CONTENT_LENGTH", std::to_string(r.body.size()));
  std::string_view host = ValueOf(r, "Host");
  if (!host.empty()) {
    const size_t colon = host.rfind(':');
    const bool port =
        colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos;
    AddVariable(s, "SERVER_NAME", port ? host.substr(0, colon) : host);
    if (port) AddVariable(s, "SERVER_PORT", host.substr(colon + 1));
  }
  for (const Header& h : r.headers) {
    if (SameLetters(h.name, "Content-Length")) continue;
    // A name with "_" would pass for one with "-": such lines are left out.
    if (h.name.find('_') != std::string::npos) continue;
    if (SameLetters(h.name, "Content-Type"))
      AddVariable(s, "CONTENT_TYPE", h.value);
    else
      AddHeaderVariable(s, h.name, h.value);
  }
  // The text no longer moves: the params point into it.
  CgiLayer::Variables& params = s.request.params;
  params.clear();
  const std::string_view text = s.text;
  for (size_t i = 0, at = 0; i + 1 < s.bounds.size(); i += 2) {
    params.push_back({text.substr(at, s.bounds[i] - at),
                      text.substr(s.bounds[i], s.bounds[i + 1] - s.bounds[i])});
    at = s.bounds[i + 1];
  }
}

// Empties the scratch's request for the next one, keeping its room.
void ClearRequest(CgiLayer::MemoryRequest& request) {
  request.params.clear();
  Platform::ClearKeepingRoom(request.body, kKeptRoom);
  Platform::ClearOutgoing(request.answer);
  Platform::ClearKeepingRoom(request.log, kKeptRoom);
  request.body_lost = false;
}

bool IsOneOf(std::string_view method, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (method == n) return true;
  return false;
}

// The access log's line for a request, whole or refused.
void Log(const Connection& c, const Incoming& r, llhttp_t* parser, const Sent& sent) {
  std::string line;
  if (!r.url.empty()) {
    line = llhttp_method_name(static_cast<llhttp_method_t>(parser->method));
    line += ' ';
    line += r.url;
    line +=
        " HTTP/" + std::to_string(parser->http_major) + "." + std::to_string(parser->http_minor);
  }
  LogRequest({c.peer, line, sent.status, sent.body_bytes, ValueOf(r, "Referer"),
              ValueOf(r, "User-Agent")});
}

// Answers the request that has just ended; false when the connection closes
// after it.
bool Answer(Connection& c, Platform::Outgoing& out, Responder respond) {
  llhttp_t* parser = &c.parser;
  Incoming& r = *c.request;
  const std::string_view method = llhttp_method_name(static_cast<llhttp_method_t>(parser->method));
  AnswerFrame frame;
  frame.head = method == "HEAD";
  // A process that is letting its connections go (a reload) tells the
  // client to take its next request to the one that follows it.
  frame.close = !llhttp_should_keep_alive(parser) || Platform::LettingConnectionsGo();
  frame.keep_alive = !frame.close && parser->http_major == 1 && parser->http_minor == 0;
  std::string_view path, query;
  SplitTarget(r.url, path, query);
  const std::string_view script_name = ScriptNameOf(c, path);
  Sent sent;
  if (!IsOneOf(method, {"GET", "HEAD", "POST"})) {
    sent = AppendStatusPage(out, 405, frame);
  } else if (script_name.empty()) {
    sent = AppendStatusPage(out, 404, frame);
  } else {
    Scratch& scratch = TheScratch();
    CgiLayer::MemoryRequest& request = scratch.request;
    ClearRequest(request);
    MakeVariables(c, r, parser, script_name, query, scratch);
    if (method == "POST")
      CgiLayer::AppendBody(request, r.body, CgiLayer::BodyLimit(request.params));
    respond(request);
    if (!request.log.empty()) WriteErrorLog(request.log);
    const CgiLayer::AnswerKind kind = CgiLayer::AnsweredAs();
    frame.cacheable = method != "POST" && (kind == CgiLayer::AnswerKind::kPicture ||
                                           kind == CgiLayer::AnswerKind::kPage);
    frame.page = kind == CgiLayer::AnswerKind::kPage;
    frame.accepts_gzip = AcceptsGzip(ValueOf(r, "Accept-Encoding"));
    frame.if_none_match = ValueOf(r, "If-None-Match");
    sent = AppendCgiAnswer(out, request.answer, frame);
  }
  if (TheOptions().access_log) Log(c, r, parser, sent);
  ClearIncoming(r);
  return !frame.close;
}

// The status a parser error is answered with: the one a callback refused
// the request with, else 400 for bytes that break HTTP/1.x.
int StatusOf(const Connection& c) {
  return c.request->refusal != 0 ? c.request->refusal : 400;
}

// Keeps the last byte other than a blank of those the parser has taken.
void NoteLastNotBlank(Connection& c, std::string_view bytes, llhttp_errno_t error) {
  if (error != HPE_OK && error != HPE_PAUSED) return;
  size_t end = bytes.size();
  if (error == HPE_PAUSED)
    end = static_cast<size_t>(llhttp_get_error_pos(&c.parser) - bytes.data());
  while (end > 0 && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t')) --end;
  if (end > 0) c.last_not_blank = bytes[end - 1];
}

}  // namespace

void SetOptions(const Options& options) {
  TheOptions() = options;
}

const Options& CurrentOptions() {
  return TheOptions();
}

void Reset(Connection& c) {
  c = Connection{};
}

bool Idle(const Connection& c) {
  return !c.started || (llhttp_get_errno(&c.parser) == HPE_OK &&
                        (!c.request || (c.request->url.empty() && c.request->line_bytes == 0)));
}

bool Receive(Connection& c, std::string_view bytes, Platform::Outgoing& out, Responder respond) {
  if (c.closed) return false;
  if (!c.started) {
    llhttp_init(&c.parser, HTTP_REQUEST, &Settings());
    c.started = true;
  }
  if (!c.request) c.request = g_spare ? std::move(g_spare) : std::make_unique<Incoming>();
  c.parser.data = &c;
  g_out = &out;
  while (!bytes.empty()) {
    g_parsing = bytes.data();
    const llhttp_errno_t error = llhttp_execute(&c.parser, bytes.data(), bytes.size());
    NoteLastNotBlank(c, bytes, error);
    if (error == HPE_OK) break;
    if (c.request->out_of_memory) {
      g_out = nullptr;
      throw std::bad_alloc();
    }
    if (error == HPE_PAUSED && c.request->ended) {
      const char* stop = llhttp_get_error_pos(&c.parser);
      bytes.remove_prefix(static_cast<size_t>(stop - bytes.data()));
      llhttp_resume(&c.parser);
      if (!Answer(c, out, respond)) {
        c.closed = true;
        break;
      }
      continue;
    }
    AnswerFrame frame;
    frame.close = true;
    const Sent sent = AppendStatusPage(out, StatusOf(c), frame);
    if (TheOptions().access_log) Log(c, *c.request, &c.parser, sent);
    c.closed = true;
    break;
  }
  g_out = nullptr;
  // Between requests the connection holds no request.
  if (Idle(c)) {
    if (g_spare)
      c.request.reset();
    else
      g_spare = std::move(c.request);
  }
  return !c.closed;
}

}  // namespace Http
