// Form input: the POST body and the query string, split into decoded pairs.
#include <algorithm>

#include "cgi/cgi_layer.h"

namespace CgiLayer {

std::string RequestBody;

namespace {

// The body is read in pieces of at most this size, so that memory follows
// what arrives rather than what CONTENT_LENGTH announces.
constexpr size_t kReadChunk = 64 * 1024;

char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string UpperCase(std::string s) {
  for (char& c : s) c = UpperAscii(c);
  return s;
}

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

void ReadFormInput() {
  if (Captured[REQUEST_METHOD] == "POST") {
    if (ContentLength < 0) RaiseInvalidArgument();
    // Read no further than the declared body, and stop early when the input
    // ends or a read fails: the body holds what arrived, in order.
    size_t wanted = static_cast<size_t>(ContentLength);
    std::string chunk(std::min(wanted, kReadChunk), '\0');
    while (RequestBody.size() < wanted) {
      size_t ask = std::min(wanted - RequestBody.size(), chunk.size());
      size_t got = Platform::ReadBytes(StdIn, chunk.data(), ask);
      if (got == 0) break;
      RequestBody.append(chunk.data(), got);
    }
    if (UpperCase(Captured[CONTENT_TYPE]).find("WWW-FORM-URLENCODED") != std::string::npos)
      SplitPairs(RequestBody);
  }
  SplitPairs(Captured[QUERY_STRING]);
}

// One slot is reserved for every "=" in the text. A name runs from the start
// of a pair to the next "=", across any "&"; a value runs to the next "&".
void SplitPairs(const std::string& text) {
  size_t count = std::count(text.begin(), text.end(), '=');
  if (count == 0) return;
  size_t last = FormPairs.size() - 1;
  FormPairs.resize(last + 1 + count);
  size_t start = 0;
  for (size_t k = last + 1; k < FormPairs.size(); ++k) {
    size_t eq = text.find('=', start);
    if (eq == std::string::npos) break;
    FormPairs[k].Name = UrlDecode(text.substr(start, eq - start));
    size_t amp = text.find('&', eq);
    if (amp == std::string::npos) amp = text.size();
    FormPairs[k].Value = UrlDecode(text.substr(eq + 1, amp - eq - 1));
    start = amp + 1;
  }
}

// "+" becomes a blank first; then each "%" and the one or two hexadecimal
// digits after it become one character. What a decoding produces is never
// decoded again.
std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      size_t left = text.size() - i - 1;
      if (left == 0) RaiseBadEscape();
      int high = HexValue(text[i + 1]);
      if (high < 0) RaiseBadEscape();
      if (left == 1) {
        out += static_cast<char>(high);
        i += 1;
      } else {
        int low = HexValue(text[i + 2]);
        if (low < 0) RaiseBadEscape();
        out += static_cast<char>(high * 16 + low);
        i += 2;
      }
    }
  }
  return out;
}

std::string FieldValue(const std::string& name) {
  // The walk uses a signed 16-bit counter: a table whose last index is
  // 32,767 or more overflows it.
  size_t last = FormPairs.size() - 1;
  if (last >= 32767) RaiseOverflow();
  std::string wanted = UpperCase(name);
  std::string result;
  for (size_t k = 1; k <= last; ++k) {
    if (UpperCase(FormPairs[k].Name) != wanted) continue;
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
