// Conversion of a text to a signed 32-bit integer: LeadingNumber reads the
// number at the start of a text, RoundToInt32 rounds it half to even. Each
// returns an overflow failure where the number does not fit.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/failure.h"

namespace CgiLayer {

// The number at the start of `text` into `number`; an overflow past a
// double's range.
Errors::Failure LeadingNumber(std::string_view text, double& number);
// The value of a digit in the given radix (up to 16), or -1.
int DigitValue(char c, int radix);
// `number` rounded half to even into `rounded`; an overflow past 32 bits.
Errors::Failure RoundToInt32(double number, int32_t& rounded);
// A request's number (CONTENT_LENGTH, the gif value): LeadingNumber, then
// RoundToInt32.
Errors::Failure RequestNumber(std::string_view text, int32_t& number);

}  // namespace CgiLayer
