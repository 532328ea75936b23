// The administrator's settings, from the program's own environment: the one
// the web server builds for a CGI process, or the one a FastCGI process was
// started with. Never from a request.
#include "app/settings.h"

#include <algorithm>
#include <string>

#include "build_constants.h"
#include "cgi/error_log.h"
#include "cgi/form_input.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

constexpr int32_t kLongestMaxAge = 31536000;  // a year

// Reads the settings; a value it cannot take is reported once, on standard
// error, the server's error log.
Settings ReadSettings() {
  Settings settings;
  std::string exports = CgiLayer::UpperCase(Platform::EnvironmentVariable("GLYPHOR_EXPORTS"));
  if (exports == "OFF") {
    settings.exports_on = false;
  } else if (!exports.empty() && exports != "ON") {
    settings.exports_on = false;
    CgiLayer::LogLine(GLYPHOR_PROGRAM_NAME
                      ": GLYPHOR_EXPORTS is neither on nor off: exports are off");
  }
  std::string max_age = Platform::EnvironmentVariable("GLYPHOR_PICTURE_MAX_AGE");
  if (!max_age.empty()) {
    // Digits only; leading zeros are allowed, and the value stops growing
    // once it is out of range.
    int64_t seconds = 0;
    bool whole = true;
    for (char c : max_age) {
      whole = whole && c >= '0' && c <= '9';
      if (whole) seconds = std::min<int64_t>(seconds * 10 + (c - '0'), kLongestMaxAge + 1);
    }
    if (whole && seconds <= kLongestMaxAge) {
      settings.max_age = static_cast<int32_t>(seconds);
    } else {
      CgiLayer::LogLine(GLYPHOR_PROGRAM_NAME
                        ": GLYPHOR_PICTURE_MAX_AGE is not a whole number of seconds from 0 to "
                        "31536000: ignored");
    }
  }
  return settings;
}

}  // namespace

const Settings& ServerSettings() {
  static const Settings settings = ReadSettings();
  return settings;
}

}  // namespace Glyphor
