// What a reload hands on to the program it starts (handed_on-posix.h).
#include "platform/handed_on-posix.h"

#include <stdlib.h>
#include <unistd.h>

#include "platform/decimal_setting.h"
#include "platform/list_entries.h"
#include "platform/platform.h"

namespace Platform {

// The process id survives exec, so the program a reload starts finds its own id in front; for
// example pid 4120 and rest "3,4" give "4120:3,4".
std::string HandedOnValue(std::string_view rest) {
  return std::to_string(getpid()) + ":" + std::string(rest);
}

bool TakeHandedOn(const char* name, std::string& rest) {
  const std::string value = EnvironmentVariable(name);
  if (value.empty()) return false;
  // Removed before the id is checked, so a value naming another process is cleared as well, and
  // processes started later do not inherit it.
  unsetenv(name);
  const size_t colon = value.find(':');
  // The text before the first colon must match the id in full: "4120" does not match a pid of 412.
  if (colon == std::string::npos || value.compare(0, colon, std::to_string(getpid())) != 0)
    return false;
  rest = value.substr(colon + 1);
  return true;
}

std::string DescriptorsText(const std::vector<int>& descriptors) {
  std::string text;
  for (int fd : descriptors) {
    if (!text.empty()) text += ",";
    text += std::to_string(fd);
  }
  return text;
}

std::vector<int> TakeHandedOnDescriptors(const char* name) {
  std::vector<int> descriptors;
  std::string rest;
  if (!TakeHandedOn(name, rest)) return descriptors;
  for (const std::string& entry : ListEntries(rest)) {
    uint64_t fd = 0;
    // The bound of 1 << 20 keeps the number within an int for the cast; an entry with anything but
    // digits, or above the bound, is skipped without a word.
    if (ReadDecimalSetting(entry, 1 << 20, fd)) descriptors.push_back(static_cast<int>(fd));
  }
  return descriptors;
}

}  // namespace Platform
