// Form input: the POST body and the query string, split into decoded pairs.
#include <string.h>

#include <algorithm>
#include <new>

#include "cgi/cgi_layer.h"

namespace CgiLayer {

std::string RequestBody;

namespace {

// The body is read in pieces of at most this size, so that memory follows
// what arrives rather than what CONTENT_LENGTH announces.
constexpr size_t kReadChunk = 64 * 1024;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void RaiseBadEscape() {
  Raise(kBadEscape, "Invalid data passed to UrlDecode() function.");
}

}  // namespace

namespace {

// Reads no further than the declared body, and stops early when the input
// ends or a read fails: the body holds what arrived, in order. A request in
// memory hands its body over, not copied: it is in memory once, as in CGI
// mode.
void ReadBody(size_t wanted) {
  if (InMemory) {
    if (InMemory->BodyLost) throw std::bad_alloc();
    RequestBody.swap(InMemory->Body);
    if (RequestBody.size() > wanted) RequestBody.resize(wanted);
    return;
  }
  std::string chunk(std::min(wanted, kReadChunk), '\0');
  while (RequestBody.size() < wanted) {
    size_t ask = std::min(wanted - RequestBody.size(), chunk.size());
    size_t got = Platform::ReadBytes(StdIn, chunk.data(), ask);
    if (got == 0) break;
    RequestBody.append(chunk.data(), got);
  }
}

}  // namespace

void ReadFormInput() {
  if (Captured[REQUEST_METHOD] == "POST") {
    if (ContentLength < 0) RaiseInvalidArgument();
    ReadBody(static_cast<size_t>(ContentLength));
    if (UpperCase(Captured[CONTENT_TYPE]).find("WWW-FORM-URLENCODED") != std::string::npos)
      SplitPairs(RequestBody);
  }
  SplitPairs(Captured[QUERY_STRING]);
}

namespace {

// The first `byte` in [from, to), or `to`. (memchr scans many bytes a step.)
const char* FindByte(const char* from, const char* to, char byte) {
  const void* hit = memchr(from, byte, static_cast<size_t>(to - from));
  return hit ? static_cast<const char*>(hit) : to;
}

// "+" becomes a blank first; then each "%" and the one or two hexadecimal
// digits after it become one character. What a decoding produces is never
// decoded again. Text without either mark is copied as it is.
std::string DecodeRange(const char* text, size_t size) {
  const char* end = text + size;
  const char* mark = FindByte(text, end, '+');
  mark = FindByte(text, mark, '%');
  std::string out(text, mark);
  if (mark == end) return out;
  out.resize(size);
  char* o = out.data() + (mark - text);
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
  return out;
}

bool SameIgnoringCase(const std::string& a, const std::string& upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != upper[i]) return false;
  return true;
}

}  // namespace

// One slot is reserved for every "=" in the text. A name runs from the start
// of a pair to the next "=", across any "&"; a value runs to the next "&".
void SplitPairs(const std::string& text) {
  size_t count = 0;
  for (const char *p = text.data(), *end = p + text.size(); (p = FindByte(p, end, '=')) != end; ++p)
    ++count;
  if (count == 0) return;
  size_t last = FormPairs.size() - 1;
  FormPairs.resize(last + 1 + count);
  size_t start = 0;
  for (size_t k = last + 1; k < FormPairs.size(); ++k) {
    size_t eq = text.find('=', start);
    if (eq == std::string::npos) break;
    FormPairs[k].Name = DecodeRange(text.data() + start, eq - start);
    size_t amp = text.find('&', eq);
    if (amp == std::string::npos) amp = text.size();
    FormPairs[k].Value = DecodeRange(text.data() + eq + 1, amp - eq - 1);
    start = amp + 1;
  }
}

char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = UpperAscii(c);
  return text;
}

std::string UrlDecode(const std::string& text) {
  return DecodeRange(text.data(), text.size());
}

std::string FieldValue(const std::string& name) {
  // The walk uses a signed 16-bit counter: a table whose last index is
  // 32,767 or more overflows it.
  size_t last = FormPairs.size() - 1;
  if (last >= 32767) RaiseOverflow();
  std::string wanted = UpperCase(name);
  std::string result;
  for (size_t k = 1; k <= last; ++k) {
    if (!SameIgnoringCase(FormPairs[k].Name, wanted)) continue;
    if (result.empty()) {
      result = FormPairs[k].Value;
    } else {
      result += ';';
      result += FormPairs[k].Value;
    }
  }
  return result;
}

}  // namespace CgiLayer
