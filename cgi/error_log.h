// The server's error log: LogFailure is the line that goes with an error
// page, to wherever the request being served keeps its log (standard error
// for a CGI process), with the program's name in front; every byte of the
// request outside printable ASCII is written as %XX, so no request can break
// the line or put control codes into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace CgiLayer {

void LogFailure(int32_t number, const std::string& description);

}  // namespace CgiLayer
