// The number settings of the environment (decimal_setting.h).
#include "platform/decimal_setting.h"

namespace Platform {

bool ReadDecimalSetting(std::string_view text, uint64_t most, uint64_t& number) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Stops before the value passes `most`, so no text overflows it.
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (digit > most || value > (most - digit) / 10) return false;
    value = value * 10 + digit;
  }
  number = value;
  return true;
}

}  // namespace Platform
