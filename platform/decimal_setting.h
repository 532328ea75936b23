// The number settings of the environment (GLYPHOR_*), and the numbers that
// the program hands on to itself there.
#pragma once

#include <cstdint>
#include <string_view>

namespace Platform {

// A number setting's text: digits only, leading zeros allowed, read into
// `number` when it is at most `most`. False for anything else (the caller
// says so, with what the setting then does).
bool ReadDecimalSetting(std::string_view text, uint64_t most, uint64_t& number);

}  // namespace Platform
