// Conversion of a text to a signed 32-bit integer: LeadingNumber reads the
// number at the start of a text, RoundToInt32 rounds it half to even.
#include "cgi/leading_number.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "errors/failure.h"

namespace CgiLayer {

namespace {

bool Ignored(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// "&H" and "&O" values: up to 16 bits read as a signed 16-bit number, up to
// 32 bits as a signed 32-bit number; anything wider overflows.
Errors::Failure RadixNumber(const std::string& s, size_t i, int radix, double& number) {
  uint64_t value = 0;
  for (; i < s.size(); ++i) {
    int d = DigitValue(s[i], radix);
    if (d < 0) break;
    value = value * radix + d;
    if (value > 0xFFFFFFFFu) return Errors::Overflow();
  }
  if (value <= 0xFFFF)
    number = static_cast<int16_t>(value);
  else
    number = static_cast<int32_t>(static_cast<uint32_t>(value));
  return {};
}

// A whole number of up to 15 digits with no sign or one, ending the text or
// followed by a character that cannot go on with it (every such number is
// exact as a double): read straight from the text. False, with `number`
// untouched, for any other text, which the full reading takes.
bool PlainWholeNumber(std::string_view text, double& number) {
  size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const size_t first = i;
  uint64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]) && i - first < 15; ++i)
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  if (i == first) return false;
  if (i < text.size()) {
    const char next = text[i];
    if (IsDigit(next) || Ignored(next) || next == '.' || next == 'E' || next == 'e') return false;
  }
  number = text[0] == '-' ? -static_cast<double>(value) : static_cast<double>(value);
  return true;
}

}  // namespace

int DigitValue(char c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v < radix ? v : -1;
}

Errors::Failure LeadingNumber(std::string_view text, double& number) {
  if (PlainWholeNumber(text, number)) return {};
  number = 0;
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (!Ignored(c)) s += c;

  if (s.size() >= 2 && s[0] == '&') {
    char kind = s[1];
    if (kind == 'H' || kind == 'h') return RadixNumber(s, 2, 16, number);
    if (kind == 'O' || kind == 'o') return RadixNumber(s, 2, 8, number);
  }

  // Sign, digits, "." and digits, then an exponent that counts only when
  // digits follow it.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return {};
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && IsDigit(s[j])) {
      while (j < s.size() && IsDigit(s[j])) ++j;
      i = j;
    }
  }
  s.resize(i);
  const double value = std::strtod(s.c_str(), nullptr);
  if (std::isinf(value)) return Errors::Overflow();
  number = value;
  return {};
}

Errors::Failure RoundToInt32(double number, int32_t& rounded) {
  const double nearest = std::nearbyint(number);
  if (!(nearest >= -2147483648.0 && nearest <= 2147483647.0)) return Errors::Overflow();
  rounded = static_cast<int32_t>(nearest);
  return {};
}

Errors::Failure RequestNumber(std::string_view text, int32_t& number) {
  double read;
  if (Errors::Failure failure = LeadingNumber(text, read); Errors::Failed(failure)) return failure;
  return RoundToInt32(read, number);
}

}  // namespace CgiLayer
