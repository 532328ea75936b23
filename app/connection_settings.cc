// The connections' settings, from the program's own environment.
#include "app/connection_settings.h"

#include <cstdint>
#include <string>

#include "cgi/fastcgi_connection.h"
#include "platform/decimal_setting.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

size_t ReadMaxConnections() {
  const std::string text = Platform::EnvironmentVariable("GLYPHOR_MAX_CONNECTIONS");
  if (text.empty()) return FastCgi::kDefaultMaxConnections;
  uint64_t count = 0;
  if (Platform::ReadDecimalSetting(text, FastCgi::kMostConnections, count) && count >= 1)
    return static_cast<size_t>(count);
  Platform::Say("GLYPHOR_MAX_CONNECTIONS is not a number from 1 to " +
                std::to_string(FastCgi::kMostConnections) + ": " +
                std::to_string(FastCgi::kDefaultMaxConnections) + " is used");
  return FastCgi::kDefaultMaxConnections;
}

}  // namespace

void ApplyConnectionSettings() {
  FastCgi::SetMaxConnections(ReadMaxConnections());
}

}  // namespace Glyphor
