// Text fit for a line of a log: bytes that a log line cannot carry as they
// are, written as "%XX".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Platform {

// Every byte outside printable ASCII, and every byte of `also`, written as
// "%" and two upper-case hexadecimal digits.
std::string HexEscaped(std::string_view text, std::string_view also = {});

// A value shown in a line between double quotes: its first `most` bytes,
// escaped as above with the quote and percent signs too, and "..." inside
// the quotes when it is longer.
std::string Quoted(std::string_view text, size_t most);

}  // namespace Platform
