// A health check's side of FastCGI (fastcgi_check.h).
#include "cgi/fastcgi_check.h"

#include "cgi/fastcgi_records.h"
#include "platform/hex_escaped.h"
#include "platform/platform.h"

namespace FastCgi {

namespace {

constexpr uint16_t kCheckId = 1;

// The STDOUT stream of request 1 up to its END_REQUEST. False when the
// records end before it, or are not records of FastCGI 1.
bool ReadAnswer(std::string_view received, std::string& output, bool& malformed) {
  malformed = false;
  size_t at = 0;
  while (received.size() - at >= kHeaderSize) {
    const Header header = ReadHeader(received.data() + at);
    if (header.version != 1) {
      malformed = true;
      return false;
    }
    const size_t length = kHeaderSize + header.content_length + header.padding_length;
    if (received.size() - at < length) return false;
    const std::string_view content = received.substr(at + kHeaderSize, header.content_length);
    at += length;
    if (header.request_id != kCheckId) continue;
    if (header.type == kStdout) output.append(content);
    if (header.type == kEndRequest) return true;
  }
  return false;
}

std::string Shown(std::string_view text) {
  return Platform::Quoted(text, 60);
}

}  // namespace

std::string CheckRequest(std::string_view path) {
  std::string out;
  const char begin[8] = {0, static_cast<char>(kResponder), 0, 0, 0, 0, 0, 0};
  AppendRecords(out, kBeginRequest, kCheckId, std::string_view(begin, sizeof begin));
  std::string params;
  AppendPair(params, "GATEWAY_INTERFACE", "CGI/1.1");
  AppendPair(params, "SERVER_PROTOCOL", "HTTP/1.1");
  AppendPair(params, "REQUEST_METHOD", "GET");
  AppendPair(params, "SCRIPT_NAME", path);
  AppendPair(params, "REQUEST_URI", path);
  AppendPair(params, "QUERY_STRING", "");
  AppendRecords(out, kParams, kCheckId, params);
  AppendRecords(out, kParams, kCheckId, "");
  AppendRecords(out, kStdin, kCheckId, "");
  return out;
}

bool CheckAnswerComplete(std::string_view received) {
  std::string output;
  bool malformed;
  return ReadAnswer(received, output, malformed) || malformed;
}

std::string CheckVerdict(std::string_view received) {
  std::string output;
  bool malformed;
  if (!ReadAnswer(received, output, malformed)) {
    if (malformed) return "an answer that is not FastCGI";
    return received.empty() ? "the connection closed without an answer"
                            : "the connection closed before the answer ended";
  }
  size_t blank = output.find("\r\n\r\n");
  size_t body_at = blank == std::string::npos ? std::string::npos : blank + 4;
  if (blank == std::string::npos && (blank = output.find("\n\n")) != std::string::npos)
    body_at = blank + 2;
  if (body_at == std::string::npos) return "an answer without header lines: " + Shown(output);
  const std::string_view headers(output.data(), blank);
  std::string status = "200";
  for (size_t at = 0; at < headers.size();) {
    size_t end = headers.find('\n', at);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (line.size() > 7 && (line.substr(0, 7) == "Status:" || line.substr(0, 7) == "status:")) {
      line.remove_prefix(7);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      status = std::string(line);
    }
  }
  if (status.compare(0, 3, "200") != 0) return "status " + Shown(status) + ", not 200";
  const std::string_view body = std::string_view(output).substr(body_at);
  if (body != "pong" && body != "pong\n" && body != "pong\r\n")
    return "status 200 with the body " + Shown(body) + ", not pong";
  return std::string();
}

}  // namespace FastCgi
