// Lines for the web server's error log.
#include "cgi/error_log.h"

#include "build_constants.h"
#include "cgi/environment.h"
#include "cgi/request.h"
#include "platform/platform.h"

namespace CgiLayer {

namespace {

// The most bytes of the query string a line shows.
constexpr size_t kLoggedQuery = 200;

std::string LogEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace

void LogLine(std::string_view line) {
  Platform::WriteErrorLine(line);
}

void LogFailure(int32_t number, const std::string& description) {
  const std::string& query = Captured[QUERY_STRING];
  std::string line = GLYPHOR_PROGRAM_NAME ": error " + std::to_string(number) + " (" +
                     LogEscape(description) + ") for " + LogEscape(Captured[REQUEST_METHOD]) +
                     " ?" + LogEscape(std::string_view(query).substr(0, kLoggedQuery));
  if (query.size() > kLoggedQuery) line += "...";
  CurrentRequest().log_line(line);
}

}  // namespace CgiLayer
