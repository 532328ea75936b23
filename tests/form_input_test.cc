#include "cgi/form_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "cgi/read_form_input.h"
#include "errors/failure.h"

using namespace CgiLayer;

namespace {

// The pairs point into the texts they were split from: the tests' texts are
// kept here for as long as the test binary runs.
std::list<std::string> texts;

void Reset() {
  FormPairs.assign(1, FormPair{});
  FormSlots = 0;
}

Errors::Failure Split(std::string text) {
  return SplitPairs(texts.emplace_back(std::move(text)));
}

// A text decoded, where it decodes.
std::string Decoded(std::string_view text) {
  std::string decoded;
  EXPECT_FALSE(Errors::Failed(UrlDecode(text, decoded))) << text;
  return decoded;
}

// Slot k's name and value as a lookup sees them, decoded.
std::string Name(size_t k) {
  return Decoded(FormPairs[k].Name);
}
std::string Value(size_t k) {
  return Decoded(FormPairs[k].Value);
}

// The failure (0 for none) and the gif field's value after splitting the
// given query string.
struct Lookup {
  int failure;
  std::string gif;
};
Lookup LookUp(const std::string& query) {
  Reset();
  Errors::Failure failure = Split(query);
  std::string gif;
  if (!Errors::Failed(failure)) failure = FieldValue("GIF", gif);
  return {failure.number, gif};
}

// The value of the gif field after splitting the given query string, which
// does not fail.
std::string GifOf(const std::string& query) {
  const Lookup lookup = LookUp(query);
  EXPECT_EQ(lookup.failure, 0) << "query: " << query;
  return lookup.gif;
}

int Failing(const std::string& query) {
  return LookUp(query).failure;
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
      {"gif=%2b+%2B", "+ +"},
      {"gif+=1&gif=2", "2"},
      {"gif=%4&+=1", "\x04"},
      {"gif=1&%", "1"},
      {"gif=1&x%", "1"},
      {"gif=%41%42%43", "ABC"},
  };
  for (const Case& c : cases) EXPECT_EQ(GifOf(c.query), c.gif) << "query: " << c.query;
  EXPECT_EQ(GifOf("gif=%00"), std::string(1, '\0'));
}

TEST(SplitPairs, ReservesOneSlotPerEqualsSign) {
  // Each text's slots after slot 0, as (name, value), decoded.
  using Slots = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Slots slots;
  } cases[] = {
      {"a=b=c&d=e", {{"a", "b=c"}, {"d", "e"}, {"", ""}}},
      {"a&gif=5&x=1&y", {{"a&gif", "5"}, {"x", "1"}}},
      {"=5", {{"", "5"}}},
      {"no pairs here", {}},
  };
  for (const Case& c : cases) {
    Reset();
    ASSERT_FALSE(Errors::Failed(Split(c.text))) << c.text;
    ASSERT_EQ(FormPairs.size(), 1 + c.slots.size()) << c.text;
    EXPECT_EQ(FormSlots, c.slots.size()) << c.text;
    for (size_t k = 1; k < FormPairs.size(); ++k) {
      EXPECT_EQ(Name(k), c.slots[k - 1].first) << c.text << ", slot " << k;
      EXPECT_EQ(Value(k), c.slots[k - 1].second) << c.text << ", slot " << k;
    }
  }
}

TEST(SplitPairs, AppendsAfterEarlierPairs) {
  Reset();
  ASSERT_FALSE(Errors::Failed(Split("gif=5")));
  ASSERT_FALSE(Errors::Failed(Split("gif=7")));
  std::string gif;
  ASSERT_FALSE(Errors::Failed(FieldValue("gif", gif)));
  EXPECT_EQ(gif, "5;7");
}

TEST(UrlDecode, BadEscapesFailWithTheirOwnNumber) {
  for (const char* q : {"gif=100%", "gif=%zz", "gif=%G1", "gif=%4G", "gif=%%41", "gif=%", "x%=1",
                        "a=1&b=%+1", "gif=%4+"})
    EXPECT_EQ(Failing(q), Errors::kBadEscape) << q;
  std::string decoded = "before";
  const Errors::Failure f = UrlDecode("%G1", decoded);
  EXPECT_EQ(f.number, Errors::kBadEscape);
  EXPECT_EQ(f.description, "Invalid data passed to UrlDecode() function.");
  EXPECT_EQ(decoded, "");
  EXPECT_EQ(Decoded("%4"), "\x04");
  EXPECT_EQ(Decoded(""), "");
}

TEST(UrlDecode, EveryByteValueRoundTrips) {
  std::string all, encoded;
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
    char hex[4];
    snprintf(hex, sizeof hex, "%%%02X", b);
    encoded += hex;
  }
  EXPECT_EQ(Decoded(encoded), all);
}

// A text of `count` pairs "a=1", with `pair` put in place of the one at
// index `at` (0 for the first).
std::string PairsWith(size_t count, size_t at, const std::string& pair) {
  std::string text;
  text.reserve(count * 4 + pair.size());
  for (size_t i = 0; i < count; ++i) {
    text += i == at ? pair : "a=1";
    text += '&';
  }
  text.pop_back();
  return text;
}

int FailureOf(const std::string& body, const std::string& query) {
  Reset();
  Errors::Failure failure = Split(body);
  if (!Errors::Failed(failure)) failure = Split(query);
  std::string gif;
  if (!Errors::Failed(failure)) failure = FieldValue("gif", gif);
  return failure.number;
}

TEST(FieldValue, OverflowsAtThe16BitLimit) {
  // Slots 1 to 32,766 can be looked up; a last index of 32,767 or more
  // overflows the walk, whichever text the signs are in.
  Reset();
  ASSERT_FALSE(Errors::Failed(Split(PairsWith(32766, 32765, "gif=3"))));
  EXPECT_EQ(FormSlots, 32766u);
  std::string gif;
  ASSERT_FALSE(Errors::Failed(FieldValue("gif", gif)));
  EXPECT_EQ(gif, "3");
  struct Case {
    size_t body_pairs, query_pairs;
    int failure;
  } cases[] = {
      {32767, 0, Errors::kOverflow},
      {40001, 0, Errors::kOverflow},
      {0, 32767, Errors::kOverflow},
      {20000, 12767, Errors::kOverflow},
      {20000, 12766, 0},
      {1, 32765, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf(c.body_pairs ? PairsWith(c.body_pairs, 0, "gif=3") : "",
                        c.query_pairs ? PairsWith(c.query_pairs, 0, "gif=4") : ""),
              c.failure)
        << c.body_pairs << " + " << c.query_pairs;
  }
  // "=" signs inside values count as well.
  EXPECT_EQ(FailureOf("gif=" + std::string(32766, '='), ""), Errors::kOverflow);
  EXPECT_EQ(FailureOf("gif=" + std::string(32765, '='), ""), 0);
  // Once the table is let go, a later text adds only to the count, and the
  // value looked up is emptied.
  EXPECT_EQ(FailureOf(PairsWith(32767, 0, "gif=3"), "gif=4"), Errors::kOverflow);
  EXPECT_EQ(FormPairs.size(), 0u);
  EXPECT_EQ(FormSlots, 32768u);
  gif = "before";
  EXPECT_EQ(FieldValue("gif", gif).number, Errors::kOverflow);
  EXPECT_EQ(gif, "");
}

TEST(FieldValue, ReplacesTheValueItIsGiven) {
  Reset();
  ASSERT_FALSE(Errors::Failed(Split("x=1")));
  std::string gif = "before";
  ASSERT_FALSE(Errors::Failed(FieldValue("gif", gif)));
  EXPECT_EQ(gif, "");
}

TEST(DeclaredBodyLength, KeepsAPostsDeclaredLength) {
  struct Case {
    const char* method;
    int32_t content_length;
    int failure;
    size_t length;
  } cases[] = {
      {"POST", 10, 0, 10},
      {"POST", 0, 0, 0},
      {"POST", 2147483647, 0, 2147483647},
      {"POST", -1, Errors::kInvalidArgument, 0},
      {"GET", -1, 0, 0},
      {"GET", 10, 0, 0},
      {"post", 10, 0, 0},
  };
  for (const Case& c : cases) {
    size_t length = 99;
    EXPECT_EQ(DeclaredBodyLength(c.method, c.content_length, length).number, c.failure)
        << c.method << " " << c.content_length;
    EXPECT_EQ(length, c.length) << c.method << " " << c.content_length;
  }
}

TEST(SplitPairs, EscapesAreCheckedBeforeAndPastTheLimit) {
  // A bad escape fails the request with its own number wherever it is, even
  // where no lookup could ever read it; a good one changes nothing.
  const size_t kAt = 32766;  // the pair holding the 32,767th "="
  struct Case {
    size_t pairs, at;
    const char* pair;
    const char* query;
    int failure;
  } cases[] = {
      {40000, 100, "x=%G1", "", Errors::kBadEscape},
      {40000, kAt, "x=%G1", "", Errors::kBadEscape},
      {40000, 39999, "x=%G1", "", Errors::kBadEscape},
      {40000, 39999, "x%4&=1", "", Errors::kBadEscape},  // a name holds "&": not a digit
      {40000, 39999, "x=%4=", "", Errors::kBadEscape},   // a value holds "=": not a digit
      {40000, 39999, "x=1%", "", Errors::kBadEscape},
      {40000, 0, "a=1", "gif=%zz", Errors::kBadEscape},
      {40000, 100, "x=%41", "", Errors::kOverflow},
      {40000, kAt, "%41=%4", "", Errors::kOverflow},
      {40000, 39999, "x=%4", "", Errors::kOverflow},    // one digit before the text's end
      {40000, 5, "x=%4&", "", Errors::kOverflow},       // one digit before "&"
      {40000, 5, "x%4=&", "", Errors::kOverflow},       // one digit before "=" in a name
      {40000, 39999, "a=1&%G", "", Errors::kOverflow},  // a trailing field is never read
      {32764, 0, "a=1", "x=%41&gif=%4", 0},
      {32765, 32764, "a=1&%zz", "gif=5", 0},  // trailing, under the limit
  };
  for (const Case& c : cases)
    EXPECT_EQ(FailureOf(PairsWith(c.pairs, c.at, c.pair), c.query), c.failure)
        << c.pairs << " pairs, " << c.pair << " at " << c.at << ", query " << c.query;
}

TEST(FieldValue, NamesAndValuesAreComparedDecoded) {
  struct Case {
    const char* query;
    const char* gif;
  } cases[] = {
      {"%67if=1", "1"},         {"GI%46=2", "2"},   {"%47%49%46=3", "3"},
      {"g%69f=4&GIF=5", "4;5"}, {"gi%66%20=6", ""}, {"gif+=7", ""},
      {"g+if=8", ""},           {"gif=1+2", "1 2"}, {"gif=1%2B2", "1+2"},
      {"gif=1%2b2+", "1+2 "},   {"gif=a=b", "a=b"}, {"gif==", "="},
      {"x=gif=9", ""},          {"gif=%3D=", "=="}, {"gi=f=1&gif=%26", "&"},
      {"%67%69%66%20", ""},     {"gif%3D1=2", ""},  {"gifgifgi=3", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GifOf(c.query), c.gif) << "query: " << c.query;
}

TEST(SplitPairs, SplitsAMegabyte) {
  // Quadratic splitting or decoding would run into the test's time limit here.
  std::string pairs, escapes = "gif=";
  while (pairs.size() < (1u << 20)) pairs += "ab=c%41&";
  while (escapes.size() < (1u << 20)) escapes += "%41+";
  Reset();
  ASSERT_FALSE(Errors::Failed(Split(pairs)));
  EXPECT_EQ(FormSlots, (1u << 20) / 8);
  EXPECT_EQ(FormPairs.size(), 0u);  // past the limit no pair is kept
  Reset();
  ASSERT_FALSE(Errors::Failed(Split(escapes)));
  ASSERT_EQ(FormPairs.size(), 2u);
  std::string value;
  ASSERT_FALSE(Errors::Failed(FieldValue("gif", value)));
  EXPECT_EQ(value.size(), ((1u << 20) - 4) / 4 * 2);
  EXPECT_EQ(value.substr(0, 4), "A A ");
}

}  // namespace

namespace {

// What splitting one text must give, worked out the plain way: each pair found
// by searching for its "=" and "&", each escape checked where it stands.
struct Outcome {
  int failure = 0;
  size_t slots = 0;
  bool table_kept = true;
  std::vector<std::pair<std::string, std::string>> pairs;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexOf(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// What decoding a text must give, a byte at a time; 0 and the number of the
// failure when an escape lacks its first digit.
std::pair<std::string, int> PlainDecode(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') {
      out += t[i] == '+' ? ' ' : t[i];
    } else if (i + 1 == t.size() || !IsHex(t[i + 1])) {
      return {"", Errors::kBadEscape};
    } else if (i + 2 < t.size() && IsHex(t[i + 2])) {
      out += static_cast<char>(HexOf(t[i + 1]) * 16 + HexOf(t[i + 2]));
      i += 2;
    } else if (i + 2 == t.size()) {
      out += static_cast<char>(HexOf(t[i + 1]));
      i += 1;
    } else {
      return {"", Errors::kBadEscape};
    }
  }
  return {out, 0};
}

// An escape of [from, to) lacks a digit: two digits, or one that ends the
// name or value, are needed.
bool BadEscapeIn(const std::string& t, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (t[i] != '%') continue;
    const bool first = i + 1 < to && IsHex(t[i + 1]);
    const bool second = i + 2 < to && IsHex(t[i + 2]);
    if (!(first && (second || i + 2 == to))) return true;
  }
  return false;
}

Outcome Failed(int number) {
  Outcome o;
  o.failure = number;
  return o;
}

Outcome PlainSplit(const std::string& t) {
  Outcome o;
  o.slots = static_cast<size_t>(std::count(t.begin(), t.end(), '='));
  size_t signs_before = 0;  // the "=" signs before `start`
  for (size_t start = 0;;) {
    const size_t eq = t.find('=', start);
    if (eq == std::string::npos) break;
    const size_t amp = std::min(t.find('&', eq + 1), t.size());
    if (BadEscapeIn(t, start, eq) || BadEscapeIn(t, eq + 1, amp)) return Failed(Errors::kBadEscape);
    signs_before += static_cast<size_t>(std::count(t.begin() + start, t.begin() + amp, '='));
    // A pair that ends with the limit reached lets the whole table go.
    if (signs_before < kFormSlotLimit)
      o.pairs.emplace_back(t.substr(start, eq - start), t.substr(eq + 1, amp - eq - 1));
    else
      o.table_kept = false;
    if (amp == t.size()) break;
    start = amp + 1;
  }
  if (!o.table_kept) o.pairs.clear();
  return o;
}

// What splitting `t` gives, where `t` outlives the table.
Outcome SplittingInPlace(std::string_view t) {
  Reset();
  Outcome o;
  if (const Errors::Failure f = SplitPairs(t); Errors::Failed(f)) return Failed(f.number);
  o.slots = FormSlots;
  o.table_kept = !FormPairs.empty();
  for (size_t k = 1; o.table_kept && k < FormPairs.size(); ++k)
    if (!FormPairs[k].Name.empty() || FormPairs[k].Value.data() != nullptr)
      o.pairs.emplace_back(FormPairs[k].Name, FormPairs[k].Value);
  return o;
}

Outcome Splitting(const std::string& t) {
  return SplittingInPlace(texts.emplace_back(t));
}

TEST(SplitPairs, ReadsNothingPastTheTextsEnd) {
  // Each text fills a buffer of exactly its size (the sanitizer build fails
  // on a byte read past it), with a sign, an escape or a pair ending at its
  // last bytes, at every place of the walk's steps of four bytes.
  const std::string tails[] = {
      "%",       "%4",  "%41",     "=",   "&",   "gif=",    "gif=%",   "gif=%4", "gif=1%",
      "gif=%41", "gif", "gif=&%4", "=%4", "x%4", "gif=a+b", "gif=%4+", "gif==",  "gif=+%2"};
  for (const std::string& tail : tails)
    for (size_t head = 0; head < 10; ++head) {
      const std::string text = std::string(head, 'a') + (head % 2 ? "&" : "=&") + tail;
      const auto bytes = std::make_unique<char[]>(text.size());
      std::copy(text.begin(), text.end(), bytes.get());
      const Outcome want = PlainSplit(text), got = SplittingInPlace({bytes.get(), text.size()});
      EXPECT_EQ(got.failure, want.failure) << text;
      if (got.failure || want.failure) continue;
      EXPECT_EQ(got.slots, want.slots) << text;
      EXPECT_EQ(got.pairs, want.pairs) << text;
      std::string gif;
      EXPECT_FALSE(Errors::Failed(FieldValue("gif", gif))) << text;
      EXPECT_EQ(gif, GifOf(text)) << text;
    }
}

TEST(SplitPairs, GivesWhatThePlainWayGives) {
  // Every sign, escape and pair end must count as the plain way counts them,
  // in dense and sparse texts of every length, before and past the limit.
  // Bytes from 0x80 up: before a sign, and a sign or a digit but for their
  // high bit.
  const std::string fills[] = {"a",           "=",     "&",
                               "%41",         "a=&",   "ab=c%41&",
                               "n=v%20x+y&",  "x%4=&", "\xff=\xbd&\xa5%41\xa6",
                               "v=%\xc1\xb1&"};
  const std::string tails[] = {"",    "%4",  "%4&",    "%4=", "%G1",       "%41",
                               "%",   "=%4", "&%zz=",  "%zz", "%4G&gif=3", "gif=3%4",
                               "=x&", "&",   "%4\xc1", "\xa5"};
  for (const std::string& fill : fills)
    for (size_t length :
         {0, 1, 15, 30, 31, 32, 33, 61, 62, 63, 64, 65, 66, 95, 126, 127, 128, 129, 130, 200}) {
      std::string head;
      while (head.size() < length) head += fill;
      head.resize(length);
      for (const std::string& tail : tails) {
        const std::string text = head + tail;
        const Outcome want = PlainSplit(text), got = Splitting(text);
        EXPECT_EQ(got.failure, want.failure) << text;
        if (got.failure || want.failure) continue;
        EXPECT_EQ(got.slots, want.slots) << text;
        EXPECT_EQ(got.table_kept, want.table_kept) << text;
        EXPECT_EQ(got.pairs, want.pairs) << text;
      }
    }
  // Around the limit, in a long dense text.
  for (const std::string& fill : {std::string("a="), std::string("=&"), std::string("=")})
    for (size_t pairs : {32766, 32767, 32768})
      for (const std::string& tail : {std::string(""), std::string("&x=%4G"), std::string("%zz")}) {
        std::string text;
        for (size_t i = 0; i < pairs; ++i) text += fill;
        text += tail;
        const Outcome want = PlainSplit(text), got = Splitting(text);
        EXPECT_EQ(got.failure, want.failure) << fill << " x " << pairs << tail;
        if (got.failure || want.failure) continue;
        EXPECT_EQ(got.slots, want.slots) << fill << " x " << pairs << tail;
        EXPECT_EQ(got.table_kept, want.table_kept) << fill << " x " << pairs << tail;
        EXPECT_EQ(got.pairs.size(), want.pairs.size()) << fill << " x " << pairs << tail;
      }
}

TEST(SplitPairs, LongRunsOfEscapesGiveWhatThePlainWayGives) {
  // An escape's digits are passed over once checked: any other byte anywhere
  // in a run of escapes, in a name or in a value, must count as the plain
  // way counts it.
  std::string run;
  for (size_t k = 0; k < 80; ++k) run += k % 2 ? "%4f" : "%A0";
  for (const std::string& head : {std::string("x="), std::string("gif="), std::string("ab=c"),
                                  std::string(""), std::string("n")})
    for (const std::string& tail : {std::string(""), std::string("=v&gif=3")}) {
      const std::string text = head + run + tail;
      for (size_t at = head.size(); at < head.size() + run.size(); ++at)
        for (char c : {'=', '&', '%', 'G', '+', '\0', '\xc1', '\xa5', '\xb0'}) {
          std::string changed = text;
          changed[at] = c;
          const Outcome want = PlainSplit(changed), got = Splitting(changed);
          EXPECT_EQ(got.failure, want.failure) << changed;
          if (got.failure || want.failure) continue;
          EXPECT_EQ(got.slots, want.slots) << changed;
          EXPECT_EQ(got.pairs, want.pairs) << changed;
        }
    }
}

TEST(UrlDecode, RunsOfEscapesGiveWhatOneByOneGives) {
  // A byte out of place anywhere in a run of escapes, and runs of many
  // lengths, must give what decoding a byte at a time gives.
  const char digits[] = "0123456789abcdefABCDEF";
  for (size_t escapes : {15, 16, 17, 31, 32, 33, 40, 48, 49}) {
    std::string run;
    for (size_t k = 0; k < escapes; ++k) {
      run += '%';
      run += digits[(7 * k) % 22];
      run += digits[(5 * k + 3) % 22];
    }
    for (const std::string& head : {std::string(), std::string("a"), std::string("x+")}) {
      const std::string text = head + run;
      const auto want = PlainDecode(text);
      ASSERT_EQ(want.second, 0) << text;
      EXPECT_EQ(Decoded(text), want.first) << text;
      EXPECT_EQ(GifOf("gif=" + text), want.first) << text;
    }
    for (size_t at = 0; at < run.size(); ++at)
      for (char c : {'G', '%', '+', 'x', '9', 'a', '\0', '\xff', '\xa5', '\xb9', '\xc1'}) {
        std::string text = run;
        text[at] = c;
        const auto want = PlainDecode(text);
        // Decoded on its own, and as a value the split has checked.
        for (const bool looked_up : {false, true}) {
          int failure = 0;
          std::string got;
          if (looked_up) {
            const Lookup lookup = LookUp("gif=" + text);
            failure = lookup.failure;
            got = lookup.gif;
          } else {
            failure = UrlDecode(text, got).number;
          }
          EXPECT_EQ(failure, want.second) << text;
          if (failure == 0) {
            EXPECT_EQ(got, want.first) << text;
          }
        }
      }
  }
}

}  // namespace
