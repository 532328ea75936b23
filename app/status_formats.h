// The service's status as text for people (name: value lines), as JSON and
// as OpenMetrics text (what Prometheus scrapes). Each carries the same
// figures, and nothing of any request but counts.
#pragma once

#include <string>

#include "cgi/service_counters.h"

namespace Glyphor {

std::string StatusText(const CgiLayer::ServiceStatus& status);
std::string StatusJson(const CgiLayer::ServiceStatus& status);
std::string StatusOpenMetrics(const CgiLayer::ServiceStatus& status);

}  // namespace Glyphor
