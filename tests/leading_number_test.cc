#include "cgi/leading_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "errors/failure.h"

using namespace CgiLayer;

namespace {

// The whole conversion as CONTENT_LENGTH and the gif field use it; nullopt
// stands for the overflow failure.
std::optional<int32_t> Convert(const std::string& text) {
  int32_t value = -12345;
  const Errors::Failure f = RequestNumber(text, value);
  if (Errors::Failed(f)) {
    EXPECT_EQ(f.number, Errors::kOverflow) << text;
    EXPECT_EQ(f.description, "Overflow");
    EXPECT_EQ(value, -12345) << "a failed conversion leaves its result alone: " << text;
    return std::nullopt;
  }
  return value;
}

double Leading(const std::string& text) {
  double number;
  EXPECT_FALSE(Errors::Failed(LeadingNumber(text, number))) << text;
  return number;
}

int32_t Rounded(double number) {
  int32_t rounded;
  EXPECT_FALSE(Errors::Failed(RoundToInt32(number, rounded))) << number;
  return rounded;
}

TEST(LeadingNumber, ReadsTheNumberAtTheStart) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {".", 0},
      {"12abc", 12},
      {" 1 2", 12},
      {"12 5x", 125},
      {"\t1\n2", 12},
      {"1\r2", 1},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"0.5", 0},
      {"-0.5", 0},
      {"1.5", 2},
      {"8.5", 8},
      {"29.5", 30},
      {"59.5", 60},
      {"1E3", 1000},
      {"1e2", 100},
      {"1e", 1},
      {"1e+", 1},
      {"2e-1", 0},
      {"1.5e1", 15},
      {"+7", 7},
      {"-5", -5},
      {"--5", 0},
      {"+-5", 0},
      {".5", 0},
      {"-.7", -1},
      {"5.", 5},
      {"1,5", 1},
      {"3 0", 30},
      {"&H10", 16},
      {"&H1E", 30},
      {"&h1e", 30},
      {"& H 1E", 30},
      {"&HFFFF", -1},
      {"&H8000", -32768},
      {"&H7FFF", 32767},
      {"&H10000", 65536},
      {"&HFFFFFFFF", -1},
      {"&H80000000", INT32_MIN},
      {"&H100000000", std::nullopt},
      {"&O17", 15},
      {"&o777", 511},
      {"&O8", 0},
      {"&H", 0},
      {"&X1", 0},
      {"&", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483647.5", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"1e10", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1e-400", 0},
      {"1d2", 1},
      {"30x", 30},
      {"-0", 0},
      {"000000000000000000030", 30},
      {"999999999999999", std::nullopt},
      {"-000000000000002147483648", INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.text), c.value) << "text: " << c.text;
}

TEST(LeadingNumber, OnlyADotSeparatesDecimals) {
  EXPECT_DOUBLE_EQ(Leading("1.25"), 1.25);
  EXPECT_DOUBLE_EQ(Leading("1,25"), 1.0);
  EXPECT_DOUBLE_EQ(Leading("-0.125e1"), -1.25);
}

TEST(LeadingNumber, WholeNumbersAsTheCLibraryReadsThem) {
  // Short whole numbers are read without strtod: the same doubles, sign of a
  // zero included, whatever follows them.
  const char* texts[] = {"0",
                         "-0",
                         "+0",
                         "7",
                         "-7",
                         "30",
                         "30x",
                         "30&",
                         "30-",
                         "30+",
                         "1d2",
                         "0x1A",
                         "123456789012345",
                         "-123456789012345",
                         "1234567890123456",
                         "12345678901234567890"};
  for (const char* text : texts) {
    const double expected = std::strtod(
        std::string(text).substr(0, std::strspn(text, "+-0123456789")).c_str(), nullptr);
    const double read = Leading(text);
    EXPECT_EQ(read, expected) << text;
    EXPECT_EQ(std::signbit(read), std::signbit(expected)) << text;
  }
}

TEST(RoundToInt32, RoundsHalvesToEven) {
  struct Case {
    double in;
    int32_t out;
  } cases[] = {{2.5, 2},
               {3.5, 4},
               {-2.5, -2},
               {-3.5, -4},
               {0.5, 0},
               {1.4999, 1},
               {-0.4, 0},
               {2147483647.4, INT32_MAX},
               {-2147483648.4, INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(Rounded(c.in), c.out) << c.in;
}

}  // namespace
