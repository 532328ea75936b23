// Comma-separated lists of the settings (list_entries.h).
#include "platform/list_entries.h"

namespace Platform {

std::vector<std::string> ListEntries(std::string_view list) {
  std::vector<std::string> entries;
  size_t at = 0;
  for (;;) {
    size_t end = list.find(',', at);
    // The last entry runs to the end of the text, so an empty list or a trailing comma gives an
    // empty entry; "a, b," gives "a", "b" and "".
    if (end == std::string_view::npos) end = list.size();
    size_t first = at, last = end;
    while (first < last && (list[first] == ' ' || list[first] == '\t')) ++first;
    while (last > first && (list[last - 1] == ' ' || list[last - 1] == '\t')) --last;
    entries.emplace_back(list.substr(first, last - first));
    if (end == list.size()) return entries;
    at = end + 1;
  }
}

}  // namespace Platform
