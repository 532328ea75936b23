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

// Bit i set, for i from 0 to 15, where at[i + 1] and at[i + 2] are both
// hexadecimal digits: a "%" there begins an escape with two digits.
inline FormMask TwoDigitsFollow16(const char* at) {
  const __m128i first = HexDigits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)));
  const __m128i second = HexDigits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2)));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(first, second)));
}

// The same for the 16-byte parts of a block that hold a "%" of `pct`. Reads
// kFormBlock + 2 bytes.
inline FormMask TwoDigitsFollow(const char* block, FormMask pct) {
  FormMask both = 0;
  for (int shift = 0; shift < static_cast<int>(kFormBlock); shift += 16)
    if ((pct >> shift) & 0xFFFF) both |= TwoDigitsFollow16(block + shift) << shift;
  return both;
}

// Sixteen escapes in a row ("%" and two hexadecimal digits each, 48 bytes
// from `in`) decoded into 16 bytes at `out`; false, with nothing written,
// when the 48 bytes are not such a run.
constexpr size_t kEscapeRun = 48;

inline bool DecodeEscapeRun(const char* in, char* out) {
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
  const __m128i all = _mm_and_si128(_mm_and_si128(fits(a, pct_a), fits(b, pct_b)), fits(c, pct_c));
  if (_mm_movemask_epi8(all) != 0xFFFF) return false;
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
  alignas(16) char joined[kEscapeRun];
  _mm_store_si128(reinterpret_cast<__m128i*>(joined),
                  _mm_or_si128(_mm_slli_epi16(na, 4), _mm_srli_si128(na, 1)));
  _mm_store_si128(reinterpret_cast<__m128i*>(joined + 16),
                  _mm_or_si128(_mm_or_si128(_mm_slli_epi16(nb, 4), _mm_srli_si128(nb, 1)),
                               _mm_slli_si128(nc, 15)));
  _mm_store_si128(reinterpret_cast<__m128i*>(joined + 32),
                  _mm_or_si128(_mm_slli_epi16(nc, 4), _mm_srli_si128(nc, 1)));
  for (int k = 0; k < 16; ++k) out[k] = joined[3 * k + 1];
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
