// Access log lines.
#include "cgi/http_access_log.h"

#include "cgi/http_date.h"
#include "platform/hex_escaped.h"
#include "platform/platform.h"

namespace Http {

namespace {

// A field between quotes: its quotes, backslashes and bytes outside
// printable ASCII escaped, so that a line is always one line.
void AppendQuoted(std::string& line, std::string_view text) {
  line += '"';
  line += text.empty() ? std::string("-") : Platform::HexEscaped(text, "\"\\");
  line += '"';
}

}  // namespace

std::string AccessLogLine(const LogEntry& e, std::string_view time) {
  std::string line;
  line += e.peer.empty() ? std::string("-") : Platform::HexEscaped(e.peer, " ");
  line += " - - [";
  line += time;
  line += "] ";
  AppendQuoted(line, e.request_line);
  line += ' ';
  line += std::to_string(e.status);
  line += ' ';
  line += e.body_bytes == 0 ? std::string("-") : std::to_string(e.body_bytes);
  line += ' ';
  AppendQuoted(line, e.referer);
  line += ' ';
  AppendQuoted(line, e.user_agent);
  line += '\n';
  return line;
}

void LogRequest(const LogEntry& entry) {
  const std::string line = AccessLogLine(entry, LogTimeNow());
  Platform::WriteBytes(Platform::StdErrorHandle(), line.data(), line.size());
}

void WriteErrorLog(std::string_view lines) {
  Platform::WriteBytes(Platform::StdErrorHandle(), lines.data(), lines.size());
}

}  // namespace Http
