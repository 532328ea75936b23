// Form text a block of bytes at a time: where the bytes are that end a name
// or a value ("=", "&") or begin an escape ("%"), as bit masks. With SSE2 a
// block is looked at 16 bytes a step; elsewhere a machine word a step, with
// word arithmetic (GLYPHOR_PORTABLE_FORMS chooses that path where SSE2 is
// there too).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__) && !defined(GLYPHOR_PORTABLE_FORMS)
#define GLYPHOR_FORM_BLOCKS_SSE2 1
#include <emmintrin.h>
#endif

namespace CgiLayer {

// A mask has a bit for each byte of a block, bit i for byte i: a block is as
// many bytes as a machine word has bits (64 on a 64-bit machine, 32 on a
// 32-bit one, where wider masks would take two registers).
using FormMask = std::conditional_t<sizeof(void*) >= 8, uint64_t, uint32_t>;
constexpr size_t kFormBlock = 8 * sizeof(FormMask);

struct FormSigns {
  FormMask eq, amp, pct;
};

// How many bits a mask has set.
inline uint32_t CountBits(FormMask mask) {
  constexpr FormMask kOnes = ~FormMask{0};
  mask -= (mask >> 1) & (kOnes / 3);
  mask = (mask & (kOnes / 5)) + ((mask >> 2) & (kOnes / 5));
  mask = (mask + (mask >> 4)) & (kOnes / 17);
  return static_cast<uint32_t>((mask * (kOnes / 255)) >> (kFormBlock - 8));
}

#if GLYPHOR_FORM_BLOCKS_SSE2

inline FormMask Matches(__m128i bytes, char c) {
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}

// The signs of 16 bytes of a block, at bit `shift` on.
inline void AddSigns(FormSigns& s, const char* bytes16, int shift) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes16));
  s.eq |= Matches(bytes, '=') << shift;
  s.amp |= Matches(bytes, '&') << shift;
  s.pct |= Matches(bytes, '%') << shift;
}

// The signs of a whole block.
inline FormSigns FormSignsInBlock(const char* block) {
  FormSigns s{Matches(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), '='), 0, 0};
  s.amp = Matches(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), '&');
  s.pct = Matches(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), '%');
  AddSigns(s, block + 16, 16);
  if constexpr (kFormBlock == 64) {
    AddSigns(s, block + 32, 32);
    AddSigns(s, block + 48, 48);
  }
  return s;
}

// Bytes that are hexadecimal digits, as 0xFF.
inline __m128i HexDigits(__m128i bytes) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i digit = _mm_cmpeq_epi8(
      _mm_subs_epu8(_mm_sub_epi8(bytes, _mm_set1_epi8('0')), _mm_set1_epi8(9)), zero);
  const __m128i lower = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_cmpeq_epi8(
      _mm_subs_epu8(_mm_sub_epi8(lower, _mm_set1_epi8('a')), _mm_set1_epi8(5)), zero);
  return _mm_or_si128(digit, letter);
}

// Bit i set where block[i + 1] and block[i + 2] are both hexadecimal digits,
// for every i of a block: a "%" there begins an escape with two digits.
// Each byte is looked at once, the mask of the first digits shifted by one
// for the second. Reads kFormBlock + 2 bytes.
inline FormMask TwoDigitsFollow(const char* block) {
  FormMask first = 0;
  for (int shift = 0; shift < static_cast<int>(kFormBlock); shift += 16)
    first |= FormMask{static_cast<uint32_t>(_mm_movemask_epi8(
                 HexDigits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + shift + 1)))))}
             << shift;
  const unsigned char last = static_cast<unsigned char>(block[kFormBlock + 1]);
  const bool last_digit =
      static_cast<unsigned>(last - '0') < 10 || static_cast<unsigned>((last | 0x20) - 'a') < 6;
  return first & ((first >> 1) | (FormMask{last_digit} << (kFormBlock - 1)));
}

// Sixteen escapes in a row ("%" and two hexadecimal digits each, 48 bytes
// from `in`) decoded into 16 bytes at `out`; false, with nothing written,
// when the 48 bytes are not such a run. With `escapes_checked` (the text's
// every escape is known to have two digits, or one where the text ends
// after it) the "%" signs alone are looked at: the bytes between them are
// then digits.
constexpr size_t kEscapeRun = 48;

[[gnu::always_inline]] inline bool DecodeEscapeRun(const char* in, char* out,
                                                   bool escapes_checked) {
  const __m128i* at = reinterpret_cast<const __m128i*>(in);
  const __m128i a = _mm_loadu_si128(at), b = _mm_loadu_si128(at + 1), c = _mm_loadu_si128(at + 2);
  // Byte i of the run is a "%" where i is a multiple of 3, a digit elsewhere;
  // a "%" is no digit. The three vectors begin at bytes 0, 16 and 32.
  const __m128i pct_a = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1);
  const __m128i pct_b = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
  const __m128i pct_c = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
  const __m128i sign = _mm_set1_epi8('%');
  const auto fits = [&](__m128i bytes, __m128i pct) {
    return _mm_or_si128(_mm_and_si128(pct, _mm_cmpeq_epi8(bytes, sign)),
                        _mm_andnot_si128(pct, HexDigits(bytes)));
  };
  if (escapes_checked) {
    const __m128i signs = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(a, pct_a), _mm_and_si128(sign, pct_a)),
                      _mm_cmpeq_epi8(_mm_and_si128(b, pct_b), _mm_and_si128(sign, pct_b))),
        _mm_cmpeq_epi8(_mm_and_si128(c, pct_c), _mm_and_si128(sign, pct_c)));
    if (_mm_movemask_epi8(signs) != 0xFFFF) return false;
  } else {
    const __m128i all =
        _mm_and_si128(_mm_and_si128(fits(a, pct_a), fits(b, pct_b)), fits(c, pct_c));
    if (_mm_movemask_epi8(all) != 0xFFFF) return false;
  }
  // Each byte's value as a digit: its low four bits, plus 9 for a letter
  // (the "%" signs' values are not used).
  const auto nibbles = [](__m128i bytes) {
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('9')), _mm_set1_epi8(9));
    return _mm_add_epi8(_mm_and_si128(bytes, _mm_set1_epi8(0x0F)), letter);
  };
  const __m128i na = nibbles(a), nb = nibbles(b), nc = nibbles(c);
  // At each first digit, its value times 16 plus the next byte's. (Values
  // are below 16: shifting 16-bit lanes moves no bit into the next byte.)
  const __m128i ja = _mm_or_si128(_mm_slli_epi16(na, 4), _mm_srli_si128(na, 1));
  const __m128i jb = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(nb, 4), _mm_srli_si128(nb, 1)),
                                  _mm_slli_si128(nc, 15));
  const __m128i jc = _mm_or_si128(_mm_slli_epi16(nc, 4), _mm_srli_si128(nc, 1));
  // The first digits stand at bytes 1, 4, ... 46: taken out as 16-bit lanes,
  // the low or the high byte of each.
  const auto low = [](int lane) { return static_cast<char>(lane); };
  const auto high = [](int lane) { return static_cast<char>(lane >> 8); };
  out[0] = high(_mm_extract_epi16(ja, 0));
  out[1] = low(_mm_extract_epi16(ja, 2));
  out[2] = high(_mm_extract_epi16(ja, 3));
  out[3] = low(_mm_extract_epi16(ja, 5));
  out[4] = high(_mm_extract_epi16(ja, 6));
  out[5] = low(_mm_extract_epi16(jb, 0));
  out[6] = high(_mm_extract_epi16(jb, 1));
  out[7] = low(_mm_extract_epi16(jb, 3));
  out[8] = high(_mm_extract_epi16(jb, 4));
  out[9] = low(_mm_extract_epi16(jb, 6));
  out[10] = high(_mm_extract_epi16(jb, 7));
  out[11] = low(_mm_extract_epi16(jc, 1));
  out[12] = high(_mm_extract_epi16(jc, 2));
  out[13] = low(_mm_extract_epi16(jc, 4));
  out[14] = high(_mm_extract_epi16(jc, 5));
  out[15] = low(_mm_extract_epi16(jc, 7));
  return true;
}

#else

using FormWord = uintptr_t;

constexpr FormWord kEachByte = ~FormWord{0} / 0xFF;  // 0x01 in every byte
constexpr FormWord kHighBits = kEachByte * 0x80;

// The high bit of every byte of `word` that is zero, and no other bit.
inline FormWord ZeroBytes(FormWord word) {
  return ~(((word & ~kHighBits) + ~kHighBits) | word) & kHighBits;
}

// One bit per byte from the bytes' high bits (the only bits set), byte i to
// bit i: one multiplication moves each to the top byte, without carries.
constexpr int kTopByte = 8 * sizeof(FormWord) - 8;
constexpr FormWord kSpread = [] {
  FormWord spread = 0;
  for (size_t i = 0; i < sizeof(FormWord); ++i) spread |= FormWord{1} << (kTopByte - 7 * i);
  return spread;
}();

inline FormMask Gather(FormWord highs) {
  return static_cast<FormMask>(((highs >> 7) * kSpread) >> kTopByte);
}

inline FormSigns FormSignsInBlock(const char* block) {
  FormSigns s{0, 0, 0};
  if constexpr (std::endian::native != std::endian::little) {
    for (uint32_t i = 0; i < kFormBlock; ++i) {
      s.eq |= FormMask{block[i] == '='} << i;
      s.amp |= FormMask{block[i] == '&'} << i;
      s.pct |= FormMask{block[i] == '%'} << i;
    }
    return s;
  }
  for (size_t i = 0; i < kFormBlock; i += sizeof(FormWord)) {
    FormWord word;
    memcpy(&word, block + i, sizeof word);
    const FormWord eq = ZeroBytes(word ^ (kEachByte * '='));
    const FormWord amp = ZeroBytes(word ^ (kEachByte * '&'));
    const FormWord pct = ZeroBytes(word ^ (kEachByte * '%'));
    if ((eq | amp | pct) == 0) continue;
    s.eq |= Gather(eq) << i;
    s.amp |= Gather(amp) << i;
    s.pct |= Gather(pct) << i;
  }
  return s;
}

#endif

}  // namespace CgiLayer
