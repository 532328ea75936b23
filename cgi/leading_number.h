// Conversion of a text to a signed 32-bit integer: LeadingNumber reads the
// number at the start of a text, RoundToInt32 rounds it half to even (and
// fails with an overflow past 32 bits).
#pragma once

#include <cstdint>
#include <string>

namespace CgiLayer {

double LeadingNumber(const std::string& text);
// The value of a digit in the given radix (up to 16), or -1.
int DigitValue(char c, int radix);
int32_t RoundToInt32(double number);

}  // namespace CgiLayer
