// Lines for the web server's error log.
#include "cgi/error_log.h"

#include "cgi/environment.h"
#include "cgi/request.h"
#include "platform/hex_escaped.h"
#include "platform/platform.h"

namespace CgiLayer {

namespace {

// The most bytes of the query string a line shows.
constexpr size_t kLoggedQuery = 200;

std::string LogEscape(std::string_view text) {
  return Platform::HexEscaped(text);
}

}  // namespace

void LogFailure(int32_t number, const std::string& description) {
  const std::string& query = Captured[QUERY_STRING];
  std::string line = "error " + std::to_string(number) + " (" + LogEscape(description) + ") for " +
                     LogEscape(Captured[REQUEST_METHOD]) + " ?" +
                     LogEscape(std::string_view(query).substr(0, kLoggedQuery));
  if (query.size() > kLoggedQuery) line += "...";
  CurrentRequest().log_line(line);
}

}  // namespace CgiLayer
