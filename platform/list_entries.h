// Comma-separated lists of the settings (GLYPHOR_LISTEN, GLYPHOR_HTTP,
// FCGI_WEB_SERVER_ADDRS).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// The entries of a comma-separated list, blanks around each taken away.
std::vector<std::string> ListEntries(std::string_view list);

}  // namespace Platform
