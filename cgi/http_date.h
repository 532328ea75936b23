// The current time as HTTP's Date header and the access log write it,
// made once per second.
#pragma once

#include <cstdint>
#include <string>

namespace Http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970.
std::string DateText(int64_t seconds);
// "06/Nov/1994:08:49:37 +0000".
std::string LogTimeText(int64_t seconds);
// Both for now: the same text until the second changes.
const std::string& DateNow();
const std::string& LogTimeNow();

}  // namespace Http
