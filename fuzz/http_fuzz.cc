// Fuzz target: HTTP byte streams on one connection, served in-process as the
// program serves its HTTP connections (Http::Receive with
// CgiLayer::ServeMemoryRequest answering each request).
//
// The first byte of the input chooses how the rest arrives: 0 all at once,
// else in pieces of that many bytes. The stream is also given all at once on
// a second connection, and both must get the same answers (their Date lines
// aside). What comes back must be whole HTTP/1.1 answers: a status line, header
// lines, and as many body bytes as Content-Length says (none for 1xx, 304
// and the answers to HEAD); every answer the application made is one it may
// give (fuzz/answer_check.h); a connection that said to close is given
// nothing more.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/handle_request.h"
#include "cgi/http_connection.h"
#include "cgi/memory_request.h"
#include "fuzz/answer_check.h"

namespace {

using AnswerCheck::Fail;

std::string g_catalogue_page;
std::vector<bool> g_heads;  // of the requests served, in order: each was a HEAD

void Respond(CgiLayer::MemoryRequest& request) {
  CgiLayer::ServeMemoryRequest(request, Glyphor::HandleRequest);
  std::string script_name;
  bool head = false;
  for (const auto& [name, value] : request.params) {
    if (name == "SCRIPT_NAME") script_name.assign(value);
    if (name == "REQUEST_METHOD") head = value == "HEAD";
  }
  g_heads.push_back(head);
  const std::string answer = Platform::OutgoingBytes(request.answer);
  AnswerCheck::CheckLog(answer, request.log);
  AnswerCheck::CheckAnswer(answer, {g_catalogue_page, script_name, false});
}

// Feeds `stream` in pieces of `piece` bytes (0: at once); the answers, with
// the Date lines' values blanked.
std::string Serve(std::string_view stream, size_t piece) {
  Http::Connection c;
  c.peer = "127.0.0.1";
  std::string answers;
  bool open = true;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size() - at);
    Platform::Outgoing out;
    const bool was_open = open;
    if (open) open = Http::Receive(c, stream.substr(at, n), out, Respond);
    if (!was_open && Platform::OutgoingSize(out) != 0) Fail("answer after the close", answers);
    answers += Platform::OutgoingBytes(out);
    at += n;
  }
  Http::Reset(c);
  for (size_t d = 0; (d = answers.find("\r\nDate: ", d)) != std::string::npos; d += 8)
    answers.replace(d + 8, 29, std::string(29, '#'));
  return answers;
}

// The answers one after the other, each whole.
void CheckFraming(const std::string& answers) {
  size_t at = 0;
  while (at < answers.size()) {
    if (answers.compare(at, 9, "HTTP/1.1 ") != 0 || answers.size() - at < 12)
      Fail("answer without a status line", answers);
    const int status = std::stoi(answers.substr(at + 9, 3));
    const size_t end = answers.find("\r\n\r\n", at);
    if (end == std::string::npos) Fail("answer without the end of its header lines", answers);
    const std::string head = answers.substr(at, end + 2 - at);
    at = end + 4;
    if (status < 200 || status == 304) continue;
    const size_t length = head.find("\r\nContent-Length: ");
    if (length == std::string::npos) Fail("answer without Content-Length", answers);
    const size_t size = std::stoul(head.substr(length + 18));
    // The body, when the next answer or the end follows it; otherwise an
    // answer to HEAD, which has none.
    auto next_at = [&](size_t from) {
      return from == answers.size() ||
             (answers.size() - from >= 9 && answers.compare(from, 9, "HTTP/1.1 ") == 0);
    };
    if (answers.size() - at >= size && next_at(at + size)) {
      at += size;
      continue;
    }
    if (!next_at(at)) Fail("answer of another length than its Content-Length", answers);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_catalogue_page = AnswerCheck::ServedCataloguePage();
  Http::Options options;
  options.body_limit = 64 * 1024;
  options.service_paths = {"/ping"};
  Http::SetOptions(options);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  g_heads.clear();
  const std::string split = Serve(stream, data[0]);
  const std::vector<bool> heads = g_heads;
  g_heads.clear();
  const std::string whole = Serve(stream, 0);
  if (split != whole) Fail("answers differ with the pieces the stream came in", split);
  if (heads != g_heads) Fail("requests served differ with the pieces", split);
  CheckFraming(whole);
  return 0;
}
