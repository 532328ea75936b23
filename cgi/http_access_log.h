// The access log: one line per HTTP request on standard error, in the
// combined log format, each in one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Http {

struct LogEntry {
  std::string_view peer;          // "-" when empty
  std::string_view request_line;  // "-" when empty
  int status = 0;
  size_t body_bytes = 0;  // "-" when 0
  std::string_view referer;
  std::string_view user_agent;
};

// The line, its line end included.
std::string AccessLogLine(const LogEntry& entry, std::string_view time);
// Writes the line for now.
void LogRequest(const LogEntry& entry);

// A request's error-log lines (each already whole), on standard error.
void WriteErrorLog(std::string_view lines);

}  // namespace Http
