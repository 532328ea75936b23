#include <gtest/gtest.h>

#include "cgi/cgi_layer.h"

using namespace CgiLayer;

namespace {

void Reset() {
  FormPairs.assign(1, FormPair{});
}

// The value of the gif field after splitting the given query string.
std::string GifOf(const std::string& query) {
  Reset();
  SplitPairs(query);
  return FieldValue("GIF");
}

int Failing(const std::string& query) {
  try {
    GifOf(query);
  } catch (const Failure& f) {
    return f.number;
  }
  return 0;
}

TEST(FieldValue, MatchesWithoutCaseAndJoinsValues) {
  struct Case {
    const char* query;
    const char* gif;
  } cases[] = {
      {"gif=5", "5"},
      {"GIF=5", "5"},
      {"Gif=5", "5"},
      {"gif=5&gif=7", "5;7"},
      {"gif=&gif=5", "5"},
      {"gif=5&gif=", "5;"},
      {"gif=5&gif=&gif=7", "5;;7"},
      {"", ""},
      {"a&gif=5", ""},
      {"&gif=5", ""},
      {"x=1&gif", ""},
      {"gif=1%2B1", "1+1"},
      {"gif=a+b", "a b"},
      {"gif=%2541", "%41"},
      {"gif=x%A", "x\n"},
      {"gif=%26H1E", "&H1E"},
      {"gif=&H1E", ""},
      {"gif=+", " "},
      {"g%49f=3", "3"},
      {"gif=%3D%26", "=&"},
      {"gif=%C3%a9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(GifOf(c.query), c.gif) << "query: " << c.query;
  EXPECT_EQ(GifOf("gif=%00"), std::string(1, '\0'));
}

TEST(SplitPairs, ReservesOneSlotPerEqualsSign) {
  Reset();
  SplitPairs("a=b=c&d=e");
  ASSERT_EQ(FormPairs.size(), 4u);
  EXPECT_EQ(FormPairs[1].Name, "a");
  EXPECT_EQ(FormPairs[1].Value, "b=c");
  EXPECT_EQ(FormPairs[2].Name, "d");
  EXPECT_EQ(FormPairs[2].Value, "e");
  EXPECT_EQ(FormPairs[3].Name, "");
  EXPECT_EQ(FormPairs[3].Value, "");

  Reset();
  SplitPairs("a&gif=5&x=1&y");
  ASSERT_EQ(FormPairs.size(), 3u);
  EXPECT_EQ(FormPairs[1].Name, "a&gif");
  EXPECT_EQ(FormPairs[2].Name, "x");
  EXPECT_EQ(FormPairs[2].Value, "1");

  Reset();
  SplitPairs("=5");
  ASSERT_EQ(FormPairs.size(), 2u);
  EXPECT_EQ(FormPairs[1].Name, "");
  EXPECT_EQ(FormPairs[1].Value, "5");

  Reset();
  SplitPairs("no pairs here");
  EXPECT_EQ(FormPairs.size(), 1u);
}

TEST(SplitPairs, AppendsAfterEarlierPairs) {
  Reset();
  SplitPairs("gif=5");
  SplitPairs("gif=7");
  EXPECT_EQ(FieldValue("gif"), "5;7");
}

TEST(UrlDecode, BadEscapesFailWithTheirOwnNumber) {
  for (const char* q : {"gif=100%", "gif=%zz", "gif=%G1", "gif=%4G", "gif=%%41", "gif=%", "x%=1",
                        "a=1&b=%+1", "gif=%4+"})
    EXPECT_EQ(Failing(q), kBadEscape) << q;
  try {
    UrlDecode("%G1");
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.description, "Invalid data passed to UrlDecode() function.");
  }
  EXPECT_EQ(UrlDecode("%4"), "\x04");
  EXPECT_EQ(UrlDecode(""), "");
}

TEST(UrlDecode, EveryByteValueRoundTrips) {
  std::string all, encoded;
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
    char hex[4];
    snprintf(hex, sizeof hex, "%%%02X", b);
    encoded += hex;
  }
  EXPECT_EQ(UrlDecode(encoded), all);
}

TEST(FieldValue, OverflowsAtThe16BitLimit) {
  Reset();
  FormPairs.resize(32767);  // last index 32,766
  FormPairs.back() = {"gif", "3"};
  EXPECT_EQ(FieldValue("gif"), "3");
  for (size_t size : {32768u, 40001u}) {  // last index 32,767 and beyond
    Reset();
    FormPairs.resize(size);
    try {
      FieldValue("gif");
      ADD_FAILURE() << size;
    } catch (const Failure& f) {
      EXPECT_EQ(f.number, kOverflow);
    }
  }
}

TEST(SplitPairs, SplitsAMegabyte) {
  // Quadratic splitting or decoding would run into the test's time limit here.
  std::string pairs, escapes = "gif=";
  while (pairs.size() < (1u << 20)) pairs += "ab=c%41&";
  while (escapes.size() < (1u << 20)) escapes += "%41+";
  Reset();
  SplitPairs(pairs);
  SplitPairs(escapes);
  ASSERT_EQ(FormPairs.size(), 1 + (1u << 20) / 8 + 1);
  EXPECT_EQ(FormPairs[1].Name, "ab");
  EXPECT_EQ(FormPairs[1].Value, "cA");
  EXPECT_EQ(FormPairs.back().Value.size(), ((1u << 20) - 4) / 4 * 2);
  EXPECT_EQ(FormPairs.back().Value.substr(0, 4), "A A ");
}

}  // namespace
