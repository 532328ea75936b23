// A health check's side of HTTP (http_check.h).
#include "cgi/http_check.h"

#include "cgi/http_answer.h"
#include "platform/decimal_setting.h"
#include "platform/hex_escaped.h"
#include "platform/platform.h"

namespace Http {

namespace {

// What ReadHead finds in the bytes received so far; `status` stays 0 unless the status line reads
// "HTTP/" plus three characters, a space and three digits.
struct Head {
  bool whole = false;  // the header lines have all arrived
  int status = 0;
  size_t body_at = 0;
  size_t length = std::string_view::npos;  // Content-Length, when there is one
};

Head ReadHead(std::string_view received) {
  Head head;
  const size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) return head;
  head.whole = true;
  // The body starts just past the blank line. `lines` keeps the last header line's "\r\n", so the
  // loop below finds every line end.
  head.body_at = end + 4;
  const std::string_view lines = received.substr(0, end + 2);
  // For "HTTP/1.1 200 OK", offset 8 is the space and offsets 9 to 11 give 200.
  if (lines.size() >= 12 && lines.substr(0, 5) == "HTTP/" && lines[8] == ' ') {
    const std::string_view code = lines.substr(9, 3);
    if (code.find_first_not_of("0123456789") == std::string_view::npos)
      head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  }
  // Starts at the first line end, so the status line is skipped; each pass takes the text up to
  // the next "\r\n".
  for (size_t at = lines.find("\r\n"); at != std::string_view::npos && at + 2 < lines.size();) {
    const size_t next = lines.find("\r\n", at + 2);
    std::string_view line = lines.substr(at + 2, next - at - 2);
    at = next;
    // The name compares without case; a later Content-Length line overwrites an earlier one.
    if (!SameLetters(line.substr(0, 15), "Content-Length:")) continue;
    line.remove_prefix(15);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t value = 0;
    // The bound passed is 2^32; when the read fails, `length` stays npos.
    if (Platform::ReadDecimalSetting(line, uint64_t{1} << 32, value)) head.length = value;
  }
  return head;
}

}  // namespace

std::string CheckRequest(std::string_view path, std::string_view host) {
  std::string request = "GET ";
  request += path;
  request += " HTTP/1.1\r\nHost: ";
  request += host;
  request += "\r\nConnection: close\r\n\r\n";
  return request;
}

// An answer without Content-Length is never complete here, so CheckVerdict then takes the body as
// whatever arrived.
bool CheckAnswerComplete(std::string_view received) {
  const Head head = ReadHead(received);
  return head.whole && head.length != std::string_view::npos &&
         received.size() - head.body_at >= head.length;
}

std::string CheckVerdict(std::string_view received) {
  const Head head = ReadHead(received);
  if (!head.whole)
    return received.empty() ? "the connection closed without an answer"
                            : "the connection closed before the answer's header lines ended";
  if (head.status == 0) return "an answer that is not HTTP: " + Platform::Quoted(received, 60);
  if (head.status != 200) return "status " + std::to_string(head.status) + ", not 200";
  std::string_view body = received.substr(head.body_at);
  // Bytes beyond Content-Length are ignored.
  if (head.length != std::string_view::npos) {
    if (body.size() < head.length) return "the connection closed before the answer ended";
    body = body.substr(0, head.length);
  }
  // Only these three bodies count as pong: no other blanks, no other case.
  if (body != "pong" && body != "pong\n" && body != "pong\r\n")
    return "status 200 with the body " + Platform::Quoted(body, 60) + ", not pong";
  return std::string();
}

bool ReadCheckUrl(std::string_view url, std::string& address, std::string& path) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');
  address.assign(url.substr(0, slash));
  path.clear();
  if (slash != std::string_view::npos && slash + 1 < url.size()) path.assign(url.substr(slash));
  return !address.empty();
}

}  // namespace Http
