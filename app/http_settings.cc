// The HTTP connections' settings, from the program's own environment.
#include "app/http_settings.h"

#include <cstdint>
#include <string>

#include "app/settings.h"
#include "cgi/form_input.h"
#include "cgi/http_connection.h"
#include "cgi/service_counters.h"
#include "platform/decimal_setting.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

constexpr uint64_t kLargestBodyLimit = uint64_t{1} << 30;

size_t ReadBodyLimit(size_t default_limit) {
  const std::string text = Platform::EnvironmentVariable("GLYPHOR_HTTP_BODY_LIMIT");
  if (text.empty()) return default_limit;
  uint64_t bytes = 0;
  if (Platform::ReadDecimalSetting(text, kLargestBodyLimit, bytes))
    return static_cast<size_t>(bytes);
  Platform::Say("GLYPHOR_HTTP_BODY_LIMIT is not a number of bytes from 0 to 1073741824: " +
                std::to_string(default_limit) + " is used");
  return default_limit;
}

bool ReadAccessLog() {
  const std::string value =
      CgiLayer::UpperCase(Platform::EnvironmentVariable("GLYPHOR_ACCESS_LOG"));
  if (value.empty() || value == "OFF") return false;
  if (value == "ON") return true;
  Platform::Say("GLYPHOR_ACCESS_LOG is neither on nor off: the access log is off");
  return false;
}

}  // namespace

void ApplyHttpSettings() {
  const Settings& settings = ServerSettings();
  Http::Options options;
  options.body_limit = ReadBodyLimit(options.body_limit);
  options.access_log = ReadAccessLog();
  if (!settings.ping_path.empty()) options.service_paths.push_back(settings.ping_path);
  if (!settings.status_path.empty() && CgiLayer::ServiceCountersOn())
    options.trusted_paths.push_back(settings.status_path);
  Http::SetOptions(options);
}

}  // namespace Glyphor
