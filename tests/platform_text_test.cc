// The platform's text for settings and log lines: the decimal reader every
// GLYPHOR_* number goes through, and the escaper of log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/decimal_setting.h"
#include "platform/hex_escaped.h"
#include "platform/platform.h"

namespace {

TEST(ReadDecimalSetting, TakesDigitsUpToTheMostOnly) {
  struct Case {
    std::string text;
    uint64_t most;
    bool taken;
    uint64_t number;
  };
  const Case cases[] = {
      {"0", 10, true, 0},
      {"10", 10, true, 10},
      {"0010", 10, true, 10},  // leading zeros
      {"11", 10, false, 0},
      {"", 10, false, 0},
      {"+1", 10, false, 0},
      {"-1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"1e3", 10000, false, 0},
      {"31536000", 31536000, true, 31536000},
      {"31536001", 31536000, false, 0},
      // Far past any integer: stays out of range instead of wrapping round.
      {"18446744073709551617", 256, false, 0},
      {std::string(40, '9'), 256, false, 0},
      {"256", 256, true, 256},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t number = 12345;
    EXPECT_EQ(Platform::ReadDecimalSetting(c.text, c.most, number), c.taken) << c.text;
    EXPECT_EQ(number, c.taken ? c.number : 12345u) << c.text;
  }
}

TEST(HexEscaped, WritesUnprintableBytesAndTheChosenOnesAsHex) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string escaped = Platform::HexEscaped(all);
  std::string expected;
  for (int b = 0; b < 256; ++b) {
    char hex[4];
    snprintf(hex, sizeof hex, "%%%02X", b);
    expected += (b >= 0x20 && b < 0x7F) ? std::string(1, static_cast<char>(b)) : hex;
  }
  EXPECT_EQ(escaped, expected);
  EXPECT_EQ(Platform::HexEscaped("a\"b%c\n", "\"%"), "a%22b%25c%0A");
  EXPECT_EQ(Platform::HexEscaped(""), "");
}

}  // namespace
