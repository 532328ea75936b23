// Form input: texts of url-encoded pairs split into a table of pairs that
// are decoded when a lookup needs them. Each text is split in one pass over
// its bytes, which stops only at the few bytes that matter.
#include "cgi/form_input.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace CgiLayer {

std::vector<FormPair> FormPairs;  // slot 0 alone when ReadFormInput starts
size_t FormSlots;

namespace {

// The value of each byte as a hexadecimal digit, or -1.
constexpr auto kHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int8_t i = 0; i < 16; ++i) {
    values[static_cast<uint8_t>("0123456789abcdef"[i])] = i;
    values[static_cast<uint8_t>("0123456789ABCDEF"[i])] = i;
  }
  return values;
}();

int HexValue(char c) {
  return kHexValues[static_cast<uint8_t>(c)];
}

// The bytes a split stops at in a name: "=", which ends it, and "%"; and in a
// value: "&", which ends it, "=", which takes a slot, and "%".
using Signs = std::array<bool, 256>;
constexpr Signs SignsOf(std::string_view bytes) {
  Signs signs{};
  for (char c : bytes) signs[static_cast<uint8_t>(c)] = true;
  return signs;
}
constexpr Signs kNameSigns = SignsOf("=%"), kValueSigns = SignsOf("&=%");

// The first of the signs in [p, end), or `end`: four bytes a step while p is
// below `end4`, three bytes before the end. (Inlined: it runs for every
// sign, and a call would cost as much as the work.)
[[gnu::always_inline]] inline const char* NextSign(const char* p, const char* end4, const char* end,
                                                   const Signs& signs) {
  const auto sign = [&signs](char c) { return signs[static_cast<uint8_t>(c)]; };
  for (; p < end4; p += 4) {
    if (sign(p[0])) return p;
    if (sign(p[1])) return p + 1;
    if (sign(p[2])) return p + 2;
    if (sign(p[3])) return p + 3;
  }
  while (p != end && !sign(*p)) ++p;
  return p;
}

// How many hexadecimal digits the "%" at `p` takes: two, or one where its
// name or value ends after it, at the text's end or at `stop`; none where
// the escape is bad.
int EscapeDigits(const char* p, const char* end, char stop) {
  if (end - p < 2 || HexValue(p[1]) < 0) return 0;
  if (end - p > 2 && HexValue(p[2]) >= 0) return 2;
  return end - p == 2 || p[2] == stop ? 1 : 0;
}

// Whether decoding leaves a text as it is, as it does most names and values.
bool Plain(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '%' || c == '+'; });
}

// Appends `text` decoded to `out`, or leaves `out` as it was and fails.
// Decoding never lengthens a text: it is appended as it is and decoded in
// place.
Errors::Failure DecodeAppend(std::string_view text, std::string& out) {
  const size_t kept = out.size();
  out.append(text);
  if (Plain(text)) return {};
  char* o = out.data() + kept;
  const char* const end = o + text.size();
  for (const char* p = o; p != end; ++p) {
    if (*p != '%') {
      *o++ = *p == '+' ? ' ' : *p;
    } else if (end - p > 2 && (HexValue(p[1]) | HexValue(p[2])) >= 0) {
      *o++ = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      p += 2;
    } else if (end - p == 2 && HexValue(p[1]) >= 0) {
      *o++ = static_cast<char>(HexValue(p[1]));
      p += 1;
    } else {
      out.resize(kept);
      return Errors::BadEscape();
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return {};
}

char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool SameIgnoringCase(std::string_view text, std::string_view upper) {
  return text.size() == upper.size() &&
         std::equal(text.begin(), text.end(), upper.begin(),
                    [](char c, char u) { return UpperAscii(c) == u; });
}

}  // namespace

// One slot is reserved for every "=" in the text. A name runs from the start
// of a pair to the next "=", across any "&"; a value runs to the next "&" and
// may hold more "=" signs, whose slots stay empty after the text's pairs. A
// trailing field without "=" is dropped unread. Every escape of a name or a
// value is checked here, so that a bad one fails the request whether or not
// a lookup ever reads it.
Errors::Failure SplitPairs(std::string_view text) {
  if (text.empty()) return {};
  const char* const end = text.data() + text.size();
  const char* const end4 = end - std::min<size_t>(text.size(), 3);
  size_t slots = FormSlots;
  // Room for as many pairs as the text can hold (each takes two bytes at
  // least), up to the limit, at once: the table is never copied as it grows,
  // and pages it does not use are never touched.
  if (slots < kFormSlotLimit)
    FormPairs.reserve(std::min(kFormSlotLimit + 1, FormPairs.size() + text.size() / 2 + 1));
  for (const char* start = text.data();;) {
    // The name, up to its "=". An escape's digits are no signs.
    const char* eq = start;
    bool bad_name = false;
    for (;; ++eq) {
      eq = NextSign(eq, end4, end, kNameSigns);
      if (eq == end || *eq == '=') break;
      const int digits = EscapeDigits(eq, end, '=');
      bad_name = bad_name || digits == 0;
      eq += digits;
    }
    if (eq == end) break;
    if (bad_name) return Errors::BadEscape();
    ++slots;
    // The value, up to the next "&" or the text's end. Signs come in runs:
    // "=" signs (base64's padding, say), a slot each, and escapes (a UTF-8
    // character takes two to four).
    const char* amp = eq + 1;
    while ((amp = NextSign(amp, end4, end, kValueSigns)) != end && *amp != '&') {
      for (; amp != end && *amp == '='; ++amp) ++slots;
      for (; amp != end && *amp == '%'; ++amp) {
        const int digits = EscapeDigits(amp, end, '&');
        if (digits == 0) return Errors::BadEscape();
        amp += digits;
      }
    }
    // The pair is kept while the slots stay below the limit; the pair that
    // reaches it lets the whole table go.
    if (slots < kFormSlotLimit)
      FormPairs.push_back(
          {{start, static_cast<size_t>(eq - start)}, {eq + 1, static_cast<size_t>(amp - eq - 1)}});
    else if (FormPairs.capacity() != 0)
      std::vector<FormPair>().swap(FormPairs);
    if (amp == end) break;
    start = amp + 1;
  }
  if (slots != FormSlots && slots < kFormSlotLimit) FormPairs.resize(slots + 1);
  FormSlots = slots;
  return {};
}

Errors::Failure UrlDecode(std::string_view text, std::string& decoded) {
  decoded.clear();
  return DecodeAppend(text, decoded);
}

Errors::Failure FieldValue(std::string_view name, std::string& value) {
  value.clear();
  // The walk uses a signed 16-bit counter: a table whose last index is
  // 32,767 or more overflows it.
  if (FormSlots >= kFormSlotLimit) return Errors::Overflow();
  const std::string wanted = UpperCase(std::string(name));
  std::string decoded;
  for (size_t k = 1; k <= FormSlots; ++k) {
    const FormPair& pair = FormPairs[k];
    // A character of a decoded name comes from one to three encoded ones.
    if (pair.Name.size() < wanted.size() || pair.Name.size() > 3 * wanted.size()) continue;
    std::string_view pair_name = pair.Name;
    if (!Plain(pair_name)) {
      if (Errors::Failure f = UrlDecode(pair_name, decoded); Errors::Failed(f)) return f;
      pair_name = decoded;
    }
    if (!SameIgnoringCase(pair_name, wanted)) continue;
    if (!value.empty()) value += ';';
    if (Errors::Failure f = DecodeAppend(pair.Value, value); Errors::Failed(f)) return f;
  }
  return {};
}

std::string UpperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), UpperAscii);
  return text;
}

}  // namespace CgiLayer
