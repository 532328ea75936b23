// The server's error log. LogLine writes one line to standard error, where
// web servers collect what a program says. LogFailure is the line that goes
// with an error page, to wherever the request being served keeps its log;
// every byte of the request outside printable ASCII is written as %XX, so no
// request can break the line or put control codes into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace CgiLayer {

void LogLine(std::string_view line);
void LogFailure(int32_t number, const std::string& description);

}  // namespace CgiLayer
