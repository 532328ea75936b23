// Form input: the POST body and the query string, split into pairs that are
// decoded when a lookup needs them.
#include "cgi/form_input.h"

#include <string.h>

#include <algorithm>

#include "cgi/environment.h"
#include "cgi/leading_number.h"
#include "cgi/request.h"
#include "errors/failure.h"

namespace CgiLayer {

std::vector<FormPair> FormPairs;  // reset to slot 0 by CaptureEnvironment
size_t FormSlots;
std::string RequestBody;

namespace {

int HexValue(char c) {
  return DigitValue(c, 16);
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

void GrowBody(std::string& body, size_t needed, size_t limit) {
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
  std::string().swap(RequestBody);
}

// A POST's body is read as far as it declares and split when it is url-encoded;
// the query string is split for every request, after the body.
void ReadFormInput() {
  if (Captured[REQUEST_METHOD] == "POST") {
    CurrentRequest().read_body(RequestBody,
                               DeclaredBodyLength(Captured[REQUEST_METHOD], ContentLength));
    if (UpperCase(Captured[CONTENT_TYPE]).find("WWW-FORM-URLENCODED") != std::string::npos)
      SplitPairs(RequestBody);
  }
  SplitPairs(Captured[QUERY_STRING]);
}

namespace {

// Every "%" in [from, to) must be followed by one or two hexadecimal digits
// before `to`: what decoding the range would accept, without decoding it.
void CheckEscapes(const char* from, const char* to) {
  for (const char* p = FindByte(from, to, '%'); p != to; p = FindByte(p + 1, to, '%')) {
    if (to - p < 2 || HexValue(p[1]) < 0) RaiseBadEscape();
    if (to - p > 2 && HexValue(p[2]) < 0) RaiseBadEscape();
  }
}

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
    char c = *p;
    if (c == '+') {
      *o++ = ' ';
    } else if (c != '%') {
      *o++ = c;
    } else {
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
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

// Keeps one pair while the slots stay below the limit; the slot that reaches
// it lets the whole table go.
void KeepPair(std::string_view name, std::string_view value) {
  if (FormSlots >= kFormSlotLimit) {
    if (FormPairs.capacity() != 0) std::vector<FormPair>().swap(FormPairs);
    return;
  }
  FormPairs.push_back({name, value});
}

}  // namespace

// One slot is reserved for every "=" in the text. A name runs from the start
// of a pair to the next "=", across any "&"; a value runs to the next "&" and
// may hold more "=" signs, whose slots stay empty after the text's pairs. A
// trailing field without "=" is dropped unread. Every escape in a name or a
// value is checked here, so that a bad one fails the request whether or not a
// lookup ever reads it.
void SplitPairs(const std::string& text) {
  const char* start = text.data();
  const char* end = start + text.size();
  const char* eq = FindByte(start, end, '=');
  if (eq == end) return;
  // Room for as many pairs as the text can hold (each takes two bytes at
  // least), up to the limit, at once: the table is never copied as it grows,
  // and pages it does not use are never touched.
  if (FormSlots < kFormSlotLimit)
    FormPairs.reserve(std::min(kFormSlotLimit + 1, FormPairs.size() + text.size() / 2 + 1));
  const char* percent = FindByte(start, end, '%');
  while (eq != end) {
    const char* amp = FindByte(eq + 1, end, '&');
    ++FormSlots;
    const char* next = FindByte(eq + 1, end, '=');
    for (; next < amp; next = FindByte(next + 1, end, '=')) ++FormSlots;
    if (percent < amp) {
      CheckEscapes(start, eq);
      CheckEscapes(eq + 1, amp);
      percent = FindByte(amp, end, '%');
    }
    KeepPair({start, static_cast<size_t>(eq - start)}, {eq + 1, static_cast<size_t>(amp - eq - 1)});
    if (amp == end) break;
    start = amp + 1;
    eq = next;
  }
  if (FormSlots < kFormSlotLimit) FormPairs.resize(FormSlots + 1);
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
