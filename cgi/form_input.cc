// Form input: the POST body and the query string, split into pairs that are
// decoded when a lookup needs them.
#include "cgi/form_input.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "cgi/environment.h"
#include "cgi/form_blocks.h"
#include "cgi/leading_number.h"
#include "cgi/request.h"
#include "errors/failure.h"

namespace CgiLayer {

std::vector<FormPair> FormPairs;  // reset to slot 0 by CaptureEnvironment
size_t FormSlots;
BodyBytes RequestBody;

namespace {

// The value of each byte as a hexadecimal digit, or -1.
constexpr auto kHexValues = [] {
  std::array<int8_t, 256> values{};
  for (int c = 0; c < 256; ++c)
    values[c] = static_cast<int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                           : -1);
  return values;
}();

// The same times 16, or a negative number: or-ed with a digit's value, it
// gives the value of the two digits, or a negative number.
constexpr auto kHighHexValues = [] {
  std::array<int16_t, 256> values{};
  for (int c = 0; c < 256; ++c)
    values[c] = static_cast<int16_t>(kHexValues[c] < 0 ? -256 : kHexValues[c] * 16);
  return values;
}();

int HexValue(char c) {
  return kHexValues[static_cast<unsigned char>(c)];
}

[[noreturn]] void RaiseBadEscape() {
  Errors::Raise(Errors::kBadEscape, "Invalid data passed to UrlDecode() function.");
}

// The first `byte` in [from, to), or `to`. (memchr scans many bytes a step.)
const char* FindByte(const char* from, const char* to, char byte) {
  const void* hit = memchr(from, byte, static_cast<size_t>(to - from));
  return hit ? static_cast<const char*>(hit) : to;
}

constexpr size_t kFirstBodyReserve = 1 << 20;

char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

}  // namespace

void GrowBody(BodyBytes& body, size_t needed, size_t limit) {
  if (needed <= body.capacity()) return;
  // The first step takes up to a mebibyte: pages are touched only as bytes
  // arrive.
  size_t grown = std::max({needed, 2 * body.capacity(), kFirstBodyReserve});
  // From half the limit on, the next step would pass it: go there at once
  // rather than copy the body once more.
  body.reserve(grown >= limit / 2 ? std::max(limit, needed) : grown);
}

size_t DeclaredBodyLength(std::string_view method, int32_t content_length) {
  if (method != "POST") return 0;
  if (content_length < 0) Errors::RaiseInvalidArgument();
  return static_cast<size_t>(content_length);
}

void ResetFormInput() {
  std::vector<FormPair>().swap(FormPairs);
  FormSlots = 0;
  BodyBytes().swap(RequestBody);
}

// A POST's body is read as far as it declares and split when it is url-encoded;
// the query string is split for every request, after the body.
void ReadFormInput() {
  if (Captured[REQUEST_METHOD] == "POST") {
    CurrentRequest().read_body(RequestBody,
                               DeclaredBodyLength(Captured[REQUEST_METHOD], ContentLength));
    if (UpperCase(Captured[CONTENT_TYPE]).find("WWW-FORM-URLENCODED") != std::string::npos)
      SplitPairs({RequestBody.data(), RequestBody.size()});
  }
  SplitPairs(Captured[QUERY_STRING]);
}

namespace {

// Decodes [p, end) into `o`, which has room for it, and gives the end of what
// it wrote: see DecodeAppend.
template <typename Path>
[[gnu::always_inline]] inline char* DecodeRest(Path path, const char* p, const char* end, char* o,
                                               bool escapes_checked) {
  // Runs of escapes go many at a time (DecodeEscapeRun); after a try that
  // fails, a run's length of bytes goes one by one, so that a text that only
  // nearly is a run costs one try a run at most.
  constexpr size_t kRun = kEscapeRun<Path>;
  [[maybe_unused]] const char* next_try = p;
  while (p != end) {
    const char c = *p;
    if (c != '%') {
      *o++ = c == '+' ? ' ' : c;
      ++p;
      continue;
    }
    if constexpr (kRun != 0) {
      if (p >= next_try && end - p >= static_cast<ptrdiff_t>(kRun) && p[3] == '%') {
        // One run after another while they last.
        bool whole;
        while ((whole = DecodeEscapeRun(path, p, o, escapes_checked))) {
          o += kRun / 3;
          p += kRun;
          if (end - p < static_cast<ptrdiff_t>(kRun)) break;
        }
        if (!whole) next_try = p + kRun;
        continue;
      }
    }
    // Most escapes have their two digits.
    if (end - p > 2) {
      const int value = kHighHexValues[static_cast<unsigned char>(p[1])] | HexValue(p[2]);
      if (value >= 0) {
        *o++ = static_cast<char>(value);
        p += 3;
        continue;
      }
    }
    size_t left = static_cast<size_t>(end - p) - 1;
    if (left == 0) RaiseBadEscape();
    int high = HexValue(p[1]);
    if (high < 0) RaiseBadEscape();
    if (left == 1) {
      *o++ = static_cast<char>(high);
      p += 2;
    } else {
      int low = HexValue(p[2]);
      if (low < 0) RaiseBadEscape();
      *o++ = static_cast<char>(high * 16 + low);
      p += 3;
    }
  }
  return o;
}

GLYPHOR_FORM_SSE2_CODE char* DecodeRestSse2(const char* p, const char* end, char* o,
                                            bool escapes_checked) {
  return DecodeRest(Sse2Path{}, p, end, o, escapes_checked);
}

char* DecodeRestWords(const char* p, const char* end, char* o, bool escapes_checked) {
  return DecodeRest(WordPath{}, p, end, o, escapes_checked);
}

// "+" becomes a blank first; then each "%" and the one or two hexadecimal
// digits after it become one character. What a decoding produces is never
// decoded again. The result is appended to `out`: the bytes up to the first
// sign as they are, the rest decoded into room that is not zeroed first and
// then copied once. `escapes_checked` tells that every escape of the text
// has been found good already (as the split does for the pairs' texts).
void DecodeAppend(std::string_view text, std::string& out, bool escapes_checked = false) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* mark = FindByte(begin, end, '%');
  mark = FindByte(begin, mark, '+');
  out.append(begin, mark);
  if (mark == end) return;
  BodyBytes decoded;
  decoded.resize(static_cast<size_t>(end - mark));
  char* o = FormSse2 ? DecodeRestSse2(mark, end, decoded.data(), escapes_checked)
                     : DecodeRestWords(mark, end, decoded.data(), escapes_checked);
  out.append(decoded.data(), o);
}

void DecodeInto(std::string_view text, std::string& out) {
  out.clear();
  DecodeAppend(text, out);
}

// The slot that reaches the limit lets the whole table go.
[[gnu::noinline]] void FreeTable() {
  std::vector<FormPair>().swap(FormPairs);
}

inline void LetTableGo() {
  if (FormPairs.capacity() != 0) FreeTable();
}

}  // namespace

namespace {

// Whether the "%" at `p` is followed by one or two hexadecimal digits before
// the end of its name or value: `stop` ends it, and so does `end`.
bool GoodEscape(const char* p, const char* end, char stop) {
  if (end - p < 2 || HexValue(p[1]) < 0) return false;
  return end - p == 2 || p[2] == stop || HexValue(p[2]) >= 0;
}

bool TwoDigits(const char* p, const char* end) {
  return end - p > 2 && (HexValue(p[1]) | HexValue(p[2])) >= 0;
}

// Room for as many pairs as a text of `size` bytes can hold (each takes two
// bytes at least), up to the limit, at once: the table is never copied as it
// grows, and pages it does not use are never touched.
[[gnu::always_inline]] inline void Reserve(size_t size, size_t slots) {
  if (slots < kFormSlotLimit)
    FormPairs.reserve(std::min(kFormSlotLimit + 1, FormPairs.size() + size / 2 + 1));
}

// Where a split stands in its text.
struct Walk {
  const char* end;
  size_t size;          // of the text
  size_t slots_before;  // FormSlots before the text
  size_t slots;         // FormSlots so far
  const char* start;    // where the current name begins
  const char* eq;       // the "=" that ended it, while in its value
  bool bad_name;        // the current name holds a bad escape
};

// The "=" at `p` ends the current name.
inline void EndName(Walk& w, const char* p) {
  if (w.slots == w.slots_before) Reserve(w.size, w.slots);
  w.eq = p;
}

// The pair of the name from `start` to `eq` and the value from there to
// `end`, kept while the slots stay below the limit.
[[gnu::always_inline]] inline void KeepPair(const char* start, const char* eq, const char* end,
                                            size_t slots) {
  if (slots < kFormSlotLimit)
    FormPairs.push_back(
        {{start, static_cast<size_t>(eq - start)}, {eq + 1, static_cast<size_t>(end - eq - 1)}});
  else
    LetTableGo();
}

// The "&" (or the text's end) at `p` ends the current value.
[[gnu::always_inline]] inline void EndValue(Walk& w, const char* p) {
  KeepPair(w.start, w.eq, p, w.slots);
  w.start = p + 1;
  w.eq = nullptr;
  w.bad_name = false;
}

// Every escape of the block begins with "%" and two digits: a few are
// looked at one by one, more at once where that can be done.
template <typename Path>
[[gnu::always_inline]] inline bool EscapesWhole(Path path, const char* block, const char* end,
                                                FormMask pct) {
  if constexpr (!std::is_same_v<Path, WordPath>) {
    FormMask fourth = pct & (pct - 1);
    fourth &= fourth - 1;
    fourth &= fourth - 1;
    if (fourth != 0 && end - block >= static_cast<ptrdiff_t>(kFormBlock + 2))
      return (pct & ~TwoDigitsFollow(path, block)) == 0;
  } else if constexpr (std::endian::native == std::endian::little) {
    // A word of digits costs about what two escapes looked at one by one do:
    // worth it where escapes run on, three in a row at least.
    if ((pct & pct >> 3 & pct >> 6) != 0 && end - block >= static_cast<ptrdiff_t>(kFormBlock + 2))
      return (pct & ~TwoDigitsFollow(path, block)) == 0;
  }
  // With two bytes after the block, no escape of it needs to look for the end.
  if (end - block >= static_cast<ptrdiff_t>(kFormBlock + 2)) {
    for (; pct != 0; pct &= pct - 1) {
      const char* p = block + std::countr_zero(pct);
      if ((HexValue(p[1]) | HexValue(p[2])) < 0) return false;
    }
    return true;
  }
  for (; pct != 0; pct &= pct - 1)
    if (!TwoDigits(block + std::countr_zero(pct), end)) return false;
  return true;
}

// Each sign of a block on its own, with every rule: for a block with an
// escape that lacks a digit, and for the blocks after a bad one in a name.
[[gnu::always_inline]] inline void OneSign(Walk& w, const char* p) {
  if (*p == '%') {
    if (TwoDigits(p, w.end)) return;
    if (w.eq != nullptr) {
      if (!GoodEscape(p, w.end, '&')) RaiseBadEscape();
    } else if (!GoodEscape(p, w.end, '=')) {
      w.bad_name = true;
    }
  } else if (*p == '=') {
    if (w.eq == nullptr) {
      // A name's escapes count once it has its "=": a trailing field
      // without one is dropped unread.
      if (w.bad_name) RaiseBadEscape();
      EndName(w, p);
    }
    ++w.slots;
  } else if (w.eq != nullptr) {
    EndValue(w, p);
  }
}

// A block whose escapes are all good: only the "=" that ends a name and the
// "&" that ends a value are looked at one by one; the "=" signs inside a
// value are counted a block at a time, and the "&" signs inside a name are
// passed over.
[[gnu::always_inline]] inline void PairByPair(Walk& w, const char* block, FormMask eqs,
                                              FormMask amps) {
  // The walk's place in locals, a pair a turn: a name's "=" (unless the block
  // begins in a value), then the "&" that ends its value.
  const char* start = w.start;
  const char* eq = w.eq;
  size_t slots = w.slots;
  for (;;) {
    if (eq == nullptr) {
      if (eqs == 0) break;
      const int at = std::countr_zero(eqs);
      if (slots == w.slots_before) Reserve(w.size, slots);
      eq = block + at;
      ++slots;
      eqs &= eqs - 1;
      amps &= ~FormMask{0} << at;
    }
    if (amps == 0) break;
    const int at = std::countr_zero(amps);
    if (const FormMask inside = eqs & ((FormMask{1} << at) - 1); inside != 0) {
      slots += CountBits(inside);
      eqs &= ~inside;
    }
    KeepPair(start, eq, block + at, slots);
    start = block + at + 1;
    eq = nullptr;
    amps &= amps - 1;
  }
  // What is left are "=" signs inside the value that the block ends in.
  if (eqs != 0) slots += CountBits(eqs);
  w.start = start;
  w.eq = eq;
  w.slots = slots;
}

// Past the limit no pair is kept: a block whose escapes are all good only
// adds its "=" signs, and its last sign says whether a value is open.
inline void CountOnly(Walk& w, const char* block, FormMask eqs, FormMask amps) {
  LetTableGo();
  w.slots += CountBits(eqs);
  const FormMask signs = eqs | amps;
  if (signs == 0) return;
  const int last = static_cast<int>(kFormBlock) - 1 - std::countl_zero(signs);
  if ((eqs >> last) & 1) {
    if (w.eq == nullptr) w.eq = block + last;
  } else {
    w.start = block + last + 1;
    w.eq = nullptr;
  }
}

[[gnu::noinline]] void SignBySign(Walk& w, const char* block, FormMask signs) {
  for (; signs != 0; signs &= signs - 1) OneSign(w, block + std::countr_zero(signs));
}

[[gnu::noinline]] void EndLastValue(Walk& w) {
  EndValue(w, w.end);
}

// A text shorter than a block, as most query strings are: sign by sign, the
// last value included.
[[gnu::noinline]] void SplitShortText(Walk& w) {
  for (const char* p = w.start; p < w.end; ++p)
    if (*p == '=' || *p == '&' || *p == '%') OneSign(w, p);
  if (w.eq != nullptr) EndValue(w, w.end);
}

// One block of a text, with its signs. True where the word path may pass
// the blocks after it (PassEscapeRuns): a run of escapes ends it, in a name
// or a value that it does not end.
template <typename Path>
[[gnu::always_inline]] inline bool TakeBlock(Path path, Walk& w, const char* block,
                                             const FormSigns& s) {
  if ((s.pct != 0 && !EscapesWhole(path, block, w.end, s.pct)) || w.bad_name) {
    Walk slow = w;
    SignBySign(slow, block, s.eq | s.amp | s.pct);
    w = slow;
  } else if (w.eq == nullptr ? s.eq == 0 : s.amp == 0) {
    // A name or a value that the block does not end: the "&" signs inside a
    // name are passed over, the "=" signs inside a value counted. (Past the
    // limit too: the table goes when the value ends, and where a name
    // begins is of no use there.)
    if (s.eq != 0) w.slots += CountBits(s.eq);
    if constexpr (std::is_same_v<Path, WordPath> && kWordRuns) {
      const FormMask last = s.pct >> (kFormBlock - 9);
      return s.pct != 0 && (last & last >> 3 & last >> 6) != 0;
    }
  } else if (w.slots < kFormSlotLimit) {
    PairByPair(w, block, s.eq, s.amp);
  } else {
    CountOnly(w, block, s.eq, s.amp);
  }
  return false;
}

// The last block of a text, shorter than a block: looked at in a copy filled
// up with zeros.
template <typename Path>
[[gnu::noinline]] Walk TakeLastBlock(Path path, Walk w, const char* block) {
  char last[kFormBlock] = {};
  memcpy(last, block, static_cast<size_t>(w.end - block));
  TakeBlock(path, w, block, FormSignsInBlock(path, last));
  return w;
}

// The blocks from `block` on that go on with a run of escapes, "%" and two
// hexadecimal digits each, from the block before, which ends in three such
// "%" signs or more (`pct`, its "%" signs), are passed: such a block changes
// nothing in the walk. Gives the first block that is not passed.
[[gnu::noinline]] const char* PassEscapeRuns(const char* block, const char* end, FormMask pct) {
  // Where the first "%" of the block stands, 0 to 2.
  const FormMask last = pct >> (kFormBlock - 9);
  unsigned phase = (last & 0x124) == 0x124 ? 2 : (last & 0x092) == 0x092 ? 1 : 0;
  while (end - block >= static_cast<ptrdiff_t>(kEscapeRunBlock) && EscapeRunBlock(block, phase)) {
    block += kFormBlock;
    phase = (phase + 2) % 3;
  }
  return block;
}

// A text of a block or more: a block at a time. The walk goes in and comes
// back by value, so that it can stay in registers.
template <typename Path>
Walk SplitBlocks(Path path, Walk w) {
  const char* block = w.start;
  for (; w.end - block >= static_cast<ptrdiff_t>(kFormBlock); block += kFormBlock) {
    const FormSigns s = FormSignsInBlock(path, block);
    // The blocks that a run of escapes at the end of this one goes on
    // through are passed at a lower cost.
    if (TakeBlock(path, w, block, s)) [[unlikely]]
      block = PassEscapeRuns(block + kFormBlock, w.end, s.pct) - kFormBlock;
  }
  if (block != w.end) w = TakeLastBlock(path, w, block);
  if (w.eq != nullptr) EndLastValue(w);
  return w;
}

GLYPHOR_FORM_SSE2_CODE Walk SplitLongTextSse2(Walk w) {
  return SplitBlocks(Sse2Path{}, w);
}

Walk SplitLongTextWords(Walk w) {
  return SplitBlocks(WordPath{}, w);
}

}  // namespace

// One slot is reserved for every "=" in the text. A name runs from the start
// of a pair to the next "=", across any "&"; a value runs to the next "&" and
// may hold more "=" signs, whose slots stay empty after the text's pairs. A
// trailing field without "=" is dropped unread. Every escape in a name or a
// value is checked here, so that a bad one fails the request whether or not a
// lookup ever reads it.
//
// One pass over the text, a block of bytes at a time (cgi/form_blocks.h).
void SplitPairs(std::string_view text) {
  if (text.empty()) return;
  Walk w{text.data() + text.size(), text.size(), FormSlots, FormSlots, text.data(), nullptr, false};
  if (text.size() < kFormBlock) {
    SplitShortText(w);
  } else {
    w = FormSse2 ? SplitLongTextSse2(w) : SplitLongTextWords(w);
  }
  FormSlots = w.slots;
  if (FormSlots != w.slots_before && FormSlots < kFormSlotLimit) FormPairs.resize(FormSlots + 1);
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = UpperAscii(c);
  return text;
}

std::string UrlDecode(const std::string& text) {
  std::string out;
  DecodeInto(text, out);
  return out;
}

namespace {

// Whether a text holds nothing that decoding would change. (Names are short:
// a plain look at each byte costs less than a call that scans many at once.)
bool Plain(std::string_view text) {
  if (text.size() < 64) {
    for (char c : text)
      if (c == '%' || c == '+') return false;
    return true;
  }
  const char* end = text.data() + text.size();
  return FindByte(text.data(), end, '%') == end && FindByte(text.data(), end, '+') == end;
}

bool SameIgnoringCase(std::string_view text, const std::string& upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (UpperAscii(text[i]) != upper[i]) return false;
  return true;
}

}  // namespace

std::string FieldValue(const std::string& name) {
  // The walk uses a signed 16-bit counter: a table whose last index is
  // 32,767 or more overflows it.
  if (FormSlots >= kFormSlotLimit) Errors::RaiseOverflow();
  std::string wanted = UpperCase(name);
  std::string result, decoded;
  for (size_t k = 1; k <= FormSlots; ++k) {
    const FormPair& pair = FormPairs[k];
    // A character of a decoded name comes from one to three encoded ones.
    if (pair.Name.size() < wanted.size() || pair.Name.size() > 3 * wanted.size()) continue;
    // A first byte that begins no escape stays the first character.
    if (!wanted.empty() && pair.Name[0] != '%' && pair.Name[0] != '+' &&
        UpperAscii(pair.Name[0]) != wanted[0])
      continue;
    if (Plain(pair.Name)) {
      if (!SameIgnoringCase(pair.Name, wanted)) continue;
    } else {
      DecodeInto(pair.Name, decoded);
      if (!SameIgnoringCase(decoded, wanted)) continue;
    }
    if (!result.empty()) result += ';';
    if (Plain(pair.Value))
      result += pair.Value;
    else
      DecodeAppend(pair.Value, result, /*escapes_checked=*/true);
  }
  return result;
}

}  // namespace CgiLayer
