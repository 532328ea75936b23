// The administrator's settings, from the program's own environment: the one
// the web server builds for a CGI process, or the one a FastCGI process was
// started with. Never from a request.
#include "app/settings.h"

#include <string>

#include "cgi/form_input.h"
#include "cgi/internal_error.h"
#include "platform/decimal_setting.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

constexpr int32_t kLongestMaxAge = 31536000;  // a year

// Each setting is read on its own; a value it cannot take is reported once,
// on standard error, the server's error log.
bool ReadExportsOn() {
  std::string exports = CgiLayer::UpperCase(Platform::EnvironmentVariable("GLYPHOR_EXPORTS"));
  if (exports.empty() || exports == "ON") return true;
  if (exports != "OFF") Platform::Say("GLYPHOR_EXPORTS is neither on nor off: exports are off");
  return false;
}

// Seconds, or -1 when unset or not taken.
int32_t ReadMaxAge() {
  std::string max_age = Platform::EnvironmentVariable("GLYPHOR_PICTURE_MAX_AGE");
  if (max_age.empty()) return -1;
  uint64_t seconds = 0;
  if (Platform::ReadDecimalSetting(max_age, kLongestMaxAge, seconds))
    return static_cast<int32_t>(seconds);
  Platform::Say(
      "GLYPHOR_PICTURE_MAX_AGE is not a whole number of seconds from 0 to 31536000: ignored");
  return -1;
}

// A path the program answers itself: unset or empty for none; otherwise it
// begins with "/", as every SCRIPT_NAME does.
std::string ReadPath(const char* name) {
  std::string path = Platform::EnvironmentVariable(name);
  if (path.empty() || path[0] == '/') return path;
  Platform::Say(std::string(name) + " does not begin with \"/\": ignored");
  return {};
}

Settings ReadSettings() {
  Settings settings;
  settings.exports_on = ReadExportsOn();
  settings.max_age = ReadMaxAge();
  if (settings.max_age >= 0) {
    settings.keep_line = "Cache-Control: public, max-age=" + std::to_string(settings.max_age);
    settings.no_store_line = "Cache-Control: no-store";
  }
  settings.ping_path = ReadPath("GLYPHOR_PING_PATH");
  settings.status_path = ReadPath("GLYPHOR_STATUS_PATH");
  if (!settings.status_path.empty() && settings.status_path == settings.ping_path) {
    Platform::Say(
        "GLYPHOR_STATUS_PATH is the same as GLYPHOR_PING_PATH: the path answers the ping, and "
        "the status is off");
    settings.status_path.clear();
  }
  return settings;
}

}  // namespace

const Settings& ServerSettings() {
  static const Settings settings = ReadSettings();
  return settings;
}

void ApplySettings() {
  CgiLayer::SetErrorPageHeader(ServerSettings().no_store_line);
}

}  // namespace Glyphor
