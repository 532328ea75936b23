// Form input: the POST body and the query string, split into pairs that are
// decoded when a lookup needs them.
#include "cgi/form_input.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cgi/environment.h"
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

// "+" becomes a blank first; then each "%" and the one or two hexadecimal
// digits after it become one character. What a decoding produces is never
// decoded again. The result replaces `out`.
void DecodeInto(std::string_view text, std::string& out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* mark = FindByte(begin, end, '+');
  mark = FindByte(begin, mark, '%');
  out.assign(begin, mark);
  if (mark == end) return;
  out.resize(text.size());
  char* o = out.data() + (mark - begin);
  for (const char* p = mark; p != end; ++p) {
    const char c = *p;
    if (c != '%') {
      *o++ = c == '+' ? ' ' : c;
      continue;
    }
    // Most escapes have their two digits.
    if (end - p > 2 && (HexValue(p[1]) | HexValue(p[2])) >= 0) {
      *o++ = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      p += 2;
      continue;
    }
    size_t left = static_cast<size_t>(end - p) - 1;
    if (left == 0) RaiseBadEscape();
    int high = HexValue(p[1]);
    if (high < 0) RaiseBadEscape();
    if (left == 1) {
      *o++ = static_cast<char>(high);
      p += 1;
    } else {
      int low = HexValue(p[2]);
      if (low < 0) RaiseBadEscape();
      *o++ = static_cast<char>(high * 16 + low);
      p += 2;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

// Keeps one pair while the slots stay below the limit; the slot that reaches
// it lets the whole table go.
void LetTableGo() {
  if (FormPairs.capacity() != 0) std::vector<FormPair>().swap(FormPairs);
}

inline void KeepPair(std::string_view name, std::string_view value) {
  if (FormSlots >= kFormSlotLimit) return LetTableGo();
  FormPairs.push_back({name, value});
}

}  // namespace

namespace {

// The bytes that end a name or a value, or begin an escape.
constexpr bool Special(char c) {
  return c == '=' || c == '&' || c == '%';
}

constexpr size_t kBlock = 16;

// Bit i set where block[i] is special, for a whole block of kBlock bytes.
uint32_t SpecialsInBlock(const char* block) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('=')),
                                                 _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'))),
                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('%')));
  return static_cast<uint32_t>(_mm_movemask_epi8(hits));
#else
  uint32_t mask = 0;
  for (size_t i = 0; i < kBlock; ++i) mask |= uint32_t{Special(block[i])} << i;
  return mask;
#endif
}

// The same for the last, shorter block [block, end).
uint32_t SpecialsInTail(const char* block, const char* end) {
  uint32_t mask = 0;
  for (size_t i = 0; block + i < end; ++i) mask |= uint32_t{Special(block[i])} << i;
  return mask;
}

// Whether the "%" at `p` is followed by one or two hexadecimal digits before
// the end of its name or value: `stop` ends it, and so does `end`.
bool GoodEscape(const char* p, const char* end, char stop) {
  if (end - p < 2 || HexValue(p[1]) < 0) return false;
  return end - p == 2 || p[2] == stop || HexValue(p[2]) >= 0;
}

// Room for as many pairs as a text of `size` bytes can hold (each takes two
// bytes at least), up to the limit, at once: the table is never copied as it
// grows, and pages it does not use are never touched.
void Reserve(size_t size) {
  if (FormSlots < kFormSlotLimit)
    FormPairs.reserve(std::min(kFormSlotLimit + 1, FormPairs.size() + size / 2 + 1));
}

}  // namespace

// One slot is reserved for every "=" in the text. A name runs from the start
// of a pair to the next "=", across any "&"; a value runs to the next "&" and
// may hold more "=" signs, whose slots stay empty after the text's pairs. A
// trailing field without "=" is dropped unread. Every escape in a name or a
// value is checked here, so that a bad one fails the request whether or not a
// lookup ever reads it.
//
// One pass over the text, a block of bytes at a time: only the bytes that
// end a name or a value or begin an escape are looked at one by one.
void SplitPairs(std::string_view text) {
  const char* block = text.data();
  const char* const end = block + text.size();
  const char* start = block;  // where the current name begins
  const char* eq = nullptr;   // the "=" that ended it, while in its value
  bool bad_name = false;      // the current name holds a bad escape
  const size_t slots_before = FormSlots;
  for (; block < end; block += kBlock) {
    uint32_t mask = end - block >= static_cast<ptrdiff_t>(kBlock) ? SpecialsInBlock(block)
                                                                  : SpecialsInTail(block, end);
    for (; mask != 0; mask &= mask - 1) {
      const char* p = block + std::countr_zero(mask);
      if (*p == '%') {
        // Two digits make a good escape wherever it stands.
        if (end - p > 2 && (HexValue(p[1]) | HexValue(p[2])) >= 0) continue;
        if (eq != nullptr) {
          if (!GoodEscape(p, end, '&')) RaiseBadEscape();
        } else if (!GoodEscape(p, end, '=')) {
          bad_name = true;
        }
      } else if (*p == '=') {
        if (eq == nullptr) {
          // A name's escapes count once it has its "=": a trailing field
          // without one is dropped unread.
          if (bad_name) RaiseBadEscape();
          if (FormSlots == slots_before) Reserve(text.size());
          eq = p;
        }
        ++FormSlots;
      } else if (*p == '&') {
        if (eq == nullptr) continue;  // part of a name
        KeepPair({start, static_cast<size_t>(eq - start)},
                 {eq + 1, static_cast<size_t>(p - eq - 1)});
        start = p + 1;
        eq = nullptr;
        bad_name = false;
      }
    }
  }
  if (eq != nullptr)
    KeepPair({start, static_cast<size_t>(eq - start)}, {eq + 1, static_cast<size_t>(end - eq - 1)});
  if (FormSlots != slots_before && FormSlots < kFormSlotLimit) FormPairs.resize(FormSlots + 1);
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
    if (Plain(pair.Value)) {
      result += pair.Value;
    } else {
      DecodeInto(pair.Value, decoded);
      result += decoded;
    }
  }
  return result;
}

}  // namespace CgiLayer
