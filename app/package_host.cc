// The package's host (package_host.h).
#include "app/package_host.h"

#include <string_view>

#include "platform/platform.h"

namespace Glyphor {

namespace {

constexpr char kPackageSettings[] = "/etc/default/glyphor";
constexpr size_t kLongestSettings = 64 * 1024;

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::string PackagePingPath() {
  constexpr std::string_view kName = "GLYPHOR_PING_PATH";
  std::string text;
  if (!Platform::ReadSmallFile(kPackageSettings, kLongestSettings, text)) return {};
  std::string_view rest(text), found;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = Trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == ';' || equals == std::string_view::npos ||
        Trimmed(line.substr(0, equals)) != kName)
      continue;
    found = Unquoted(Trimmed(line.substr(equals + 1)));
  }
  return std::string(found);
}

}  // namespace Glyphor
