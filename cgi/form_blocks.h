// Form text a block of bytes at a time: where the bytes are that end a name
// or a value ("=", "&") or begin an escape ("%"), as bit masks. With SSE2 a
// block is looked at 16 bytes a step; elsewhere a machine word a step, with
// word arithmetic (GLYPHOR_PORTABLE_FORMS chooses that path where SSE2 is
// there too).
//
// Each way has a tag (WordPath, Sse2Path), the first argument of its
// functions, so that the code that walks the blocks is written once for both.
// Where the target guarantees SSE2, that path is the only one taken. On a
// 32-bit x86 target, which does not, the SSE2 functions are compiled for SSE2
// all the same (GLYPHOR_FORM_SSE2_CODE, which the callers that inline them
// carry too) and FormSse2 tells, from the processor, which path to take.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if !defined(GLYPHOR_PORTABLE_FORMS) && defined(__SSE2__)
#define GLYPHOR_FORM_BLOCKS_SSE2 1
#define GLYPHOR_FORM_SSE2_CODE
#define GLYPHOR_FORM_SSE2_RUN [[gnu::always_inline]] inline
#include <emmintrin.h>
#elif !defined(GLYPHOR_PORTABLE_FORMS) && defined(__i386__) && defined(__GNUC__)
#define GLYPHOR_FORM_BLOCKS_SSE2 1
#define GLYPHOR_FORM_BLOCKS_CHOSEN 1
// Everything the SSE2 walks call is inlined into them (flatten): the code
// written for both paths takes SSE2 only once it is inside them.
#define GLYPHOR_FORM_SSE2_CODE [[gnu::target("sse2"), gnu::flatten]]
// A function of another target cannot be inlined always into the code written
// for both paths, which is not SSE2 code until it is inlined into its SSE2
// caller: the run's decoding is left to the compiler's choice.
#define GLYPHOR_FORM_SSE2_RUN inline
#include <emmintrin.h>
#else
#define GLYPHOR_FORM_BLOCKS_SSE2 0
#define GLYPHOR_FORM_SSE2_CODE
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

// The tags of the two ways. Without SSE2 the "SSE2 path" is the word path.
struct WordPath {};
#if GLYPHOR_FORM_BLOCKS_SSE2
struct Sse2Path {};
#else
using Sse2Path = WordPath;
#endif

// Whether the SSE2 path is taken: where SSE2 may be missing, asked of the
// processor once, at start (and not const there: the tests take the word
// path too).
#if GLYPHOR_FORM_BLOCKS_CHOSEN
inline bool FormSse2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2") != 0;
}();
#else
constexpr bool FormSse2 = GLYPHOR_FORM_BLOCKS_SSE2;
#endif

// Bit i set where block[i + 1] and block[i + 2] are both hexadecimal digits,
// for every i of a block, from `first`, the mask of the bytes block[i + 1]
// that are: shifted by one for the second digit, the last of which is the
// byte after the block's next.
inline FormMask BothDigits(const char* block, FormMask first) {
  const unsigned char last = static_cast<unsigned char>(block[kFormBlock + 1]);
  const bool last_digit =
      static_cast<unsigned>(last - '0') < 10 || static_cast<unsigned>((last | 0x20) - 'a') < 6;
  return first & ((first >> 1) | (FormMask{last_digit} << (kFormBlock - 1)));
}

// The bytes of a run of escapes that a path decodes at once
// (DecodeEscapeRun), three for each character it gives; none where 0. SSE2
// takes 16 escapes a step.
template <typename Path>
inline constexpr size_t kEscapeRun = 48;

#if GLYPHOR_FORM_BLOCKS_SSE2

GLYPHOR_FORM_SSE2_CODE inline FormMask Matches(__m128i bytes, char c) {
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}

// The signs of 16 bytes of a block, at bit `shift` on.
GLYPHOR_FORM_SSE2_CODE inline void AddSigns(FormSigns& s, const char* bytes16, int shift) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes16));
  s.eq |= Matches(bytes, '=') << shift;
  s.amp |= Matches(bytes, '&') << shift;
  s.pct |= Matches(bytes, '%') << shift;
}

// The signs of a whole block.
GLYPHOR_FORM_SSE2_CODE inline FormSigns FormSignsInBlock(Sse2Path, const char* block) {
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

// Bytes that are hexadecimal digits, as 0xFF: a range check is an addition
// that moves the range to the bottom of the signed bytes, and a comparison.
GLYPHOR_FORM_SSE2_CODE inline __m128i HexDigits(__m128i bytes) {
  const __m128i digit =
      _mm_cmplt_epi8(_mm_add_epi8(bytes, _mm_set1_epi8(0x80 - '0')), _mm_set1_epi8(-128 + 10));
  const __m128i lower = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(0x80 - 'a')), _mm_set1_epi8(-128 + 6));
  return _mm_or_si128(digit, letter);
}

// Bit i set where bytes16[i + 1] is a hexadecimal digit, for i below 16.
GLYPHOR_FORM_SSE2_CODE inline FormMask DigitsAfter(const char* bytes16) {
  return static_cast<uint32_t>(
      _mm_movemask_epi8(HexDigits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes16 + 1)))));
}

// Bit i set where block[i + 1] and block[i + 2] are both hexadecimal digits,
// for every i of a block: a "%" there begins an escape with two digits.
// Each byte is looked at once, the mask of the first digits shifted by one
// for the second. Reads kFormBlock + 2 bytes.
GLYPHOR_FORM_SSE2_CODE inline FormMask TwoDigitsFollow(Sse2Path, const char* block) {
  FormMask first = DigitsAfter(block) | DigitsAfter(block + 16) << 16;
  if constexpr (kFormBlock == 64)
    first |= DigitsAfter(block + 32) << 32 | DigitsAfter(block + 48) << 48;
  return BothDigits(block, first);
}

// 16 bytes that are "%" where `pct` has 0xFF and a digit elsewhere, as 0xFF.
GLYPHOR_FORM_SSE2_CODE inline __m128i FitsRun(__m128i bytes, __m128i pct) {
  return _mm_or_si128(_mm_and_si128(pct, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('%'))),
                      _mm_andnot_si128(pct, HexDigits(bytes)));
}

// Each byte's value as a digit: its low four bits, plus 9 for a letter (the
// "%" signs' values are not used).
GLYPHOR_FORM_SSE2_CODE inline __m128i Nibbles(__m128i bytes) {
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('9')), _mm_set1_epi8(9));
  return _mm_add_epi8(_mm_and_si128(bytes, _mm_set1_epi8(0x0F)), letter);
}

// Sixteen escapes in a row ("%" and two hexadecimal digits each, 48 bytes
// from `in`) decoded into 16 bytes at `out`; false, with nothing written,
// when the 48 bytes are not such a run. With `escapes_checked` (the text's
// every escape is known to have two digits, or one where the text ends
// after it) the "%" signs alone are looked at: the bytes between them are
// then digits.
GLYPHOR_FORM_SSE2_CODE GLYPHOR_FORM_SSE2_RUN bool DecodeEscapeRun(Sse2Path, const char* in,
                                                                  char* out, bool escapes_checked) {
  const __m128i* at = reinterpret_cast<const __m128i*>(in);
  const __m128i a = _mm_loadu_si128(at), b = _mm_loadu_si128(at + 1), c = _mm_loadu_si128(at + 2);
  // Byte i of the run is a "%" where i is a multiple of 3, a digit elsewhere;
  // a "%" is no digit. The three vectors begin at bytes 0, 16 and 32.
  const __m128i pct_a = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1);
  const __m128i pct_b = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
  const __m128i pct_c = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
  const __m128i sign = _mm_set1_epi8('%');
  if (escapes_checked) {
    const __m128i signs = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(a, pct_a), _mm_and_si128(sign, pct_a)),
                      _mm_cmpeq_epi8(_mm_and_si128(b, pct_b), _mm_and_si128(sign, pct_b))),
        _mm_cmpeq_epi8(_mm_and_si128(c, pct_c), _mm_and_si128(sign, pct_c)));
    if (_mm_movemask_epi8(signs) != 0xFFFF) return false;
  } else {
    const __m128i all =
        _mm_and_si128(_mm_and_si128(FitsRun(a, pct_a), FitsRun(b, pct_b)), FitsRun(c, pct_c));
    if (_mm_movemask_epi8(all) != 0xFFFF) return false;
  }
  const __m128i na = Nibbles(a), nb = Nibbles(b), nc = Nibbles(c);
  // At each first digit, its value times 16 plus the next byte's. (Values
  // are below 16: shifting 16-bit lanes moves no bit into the next byte.)
  const __m128i ja = _mm_or_si128(_mm_slli_epi16(na, 4), _mm_srli_si128(na, 1));
  const __m128i jb = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(nb, 4), _mm_srli_si128(nb, 1)),
                                  _mm_slli_si128(nc, 15));
  const __m128i jc = _mm_or_si128(_mm_slli_epi16(nc, 4), _mm_srli_si128(nc, 1));
  if constexpr (sizeof(void*) == 8) {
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
  } else {
    // The first digits stand at bytes 1, 4, ... 46: where registers are few
    // (32-bit x86: eight), stored and taken a byte at a time. The bytes are
    // kept in memory the compiler does not take apart, outside the stack
    // frame: a scratch that holds nothing from one run to the next.
    alignas(16) static char joined[kEscapeRun<Sse2Path>];
    _mm_store_si128(reinterpret_cast<__m128i*>(joined), ja);
    _mm_store_si128(reinterpret_cast<__m128i*>(joined + 16), jb);
    _mm_store_si128(reinterpret_cast<__m128i*>(joined + 32), jc);
    const auto four = [out](int k) {
      const auto at = [](int i) { return uint32_t{static_cast<unsigned char>(joined[3 * i + 1])}; };
      const uint32_t bytes = at(k) | at(k + 1) << 8 | at(k + 2) << 16 | at(k + 3) << 24;
      memcpy(out + k, &bytes, 4);
    };
    four(0);
    four(4);
    four(8);
    four(12);
  }
  return true;
}

#endif

using FormWord = uintptr_t;

constexpr FormWord kEachByte = ~FormWord{0} / 0xFF;  // 0x01 in every byte
constexpr FormWord kHighBits = kEachByte * 0x80;

// The high bit of every byte of `word` that is zero, and no other bit.
inline FormWord ZeroBytes(FormWord word) {
  return ~(((word & ~kHighBits) + ~kHighBits) | word) & kHighBits;
}

// One bit per byte from the bytes' high bits (the only bits set), byte i to
// bit i: one multiplication moves the high bit of byte i to bit 7n + i of
// the product (n the word's bytes), every other product of it stays below
// bit 7n, and so does their sum.
constexpr FormWord kGatherBits = [] {
  FormWord bits = 0;
  for (size_t i = 0; i < sizeof(FormWord); ++i) bits |= FormWord{1} << (7 * i);
  return bits;
}();

inline FormMask Gather(FormWord highs) {
  return static_cast<FormMask>((highs * kGatherBits) >> (7 * sizeof(FormWord)));
}

// Calls `step(i)` for the offset i of each word of a block, unrolled.
template <typename Step>
[[gnu::always_inline]] inline void EachWord(Step step) {
  [&]<size_t... k>(std::index_sequence<k...>) {
    (step(k * sizeof(FormWord)), ...);
  }
  (std::make_index_sequence<kFormBlock / sizeof(FormWord)>{});
}

// The high bit of every byte of an ASCII word (all its bytes below 0x80)
// that is not `c`, and no other bit: a byte's sum with 0x7F reaches the high
// bit unless the byte is zero, and carries into no other byte.
inline FormWord OtherThan(FormWord ascii, char c) {
  return ((ascii ^ (kEachByte * static_cast<unsigned char>(c))) + kEachByte * 0x7F) & kHighBits;
}

// The signs of a block a word at a time, exactly (ZeroBytes, six operations
// a sign).
[[gnu::noinline]] inline FormSigns ExactSigns(const char* block) {
  FormSigns s{0, 0, 0};
  for (size_t i = 0; i < kFormBlock; i += sizeof(FormWord)) {
    FormWord word;
    memcpy(&word, block + i, sizeof word);
    s.eq |= Gather(ZeroBytes(word ^ (kEachByte * '='))) << i;
    s.amp |= Gather(ZeroBytes(word ^ (kEachByte * '&'))) << i;
    s.pct |= Gather(ZeroBytes(word ^ (kEachByte * '%'))) << i;
  }
  return s;
}

// The signs of a block a word at a time. Three operations a sign find the
// bytes of an ASCII block that are not that sign; a byte from 0x80 up would
// carry into the next, and a block with one is looked at again, exactly.
[[gnu::always_inline]] inline FormSigns FormSignsInBlock(WordPath, const char* block) {
  FormSigns s{0, 0, 0};
  if constexpr (std::endian::native != std::endian::little) {
    for (uint32_t i = 0; i < kFormBlock; ++i) {
      s.eq |= FormMask{block[i] == '='} << i;
      s.amp |= FormMask{block[i] == '&'} << i;
      s.pct |= FormMask{block[i] == '%'} << i;
    }
    return s;
  }
  FormWord high = 0;
  EachWord([&](size_t i) {
    FormWord word;
    memcpy(&word, block + i, sizeof word);
    high |= word;
    s.eq |= Gather(OtherThan(word, '=')) << i;
    s.amp |= Gather(OtherThan(word, '&')) << i;
    // Most words of most texts hold no "%".
    if (const FormWord other = OtherThan(word, '%'); other != kHighBits)
      s.pct |= Gather(other ^ kHighBits) << i;
  });
  if ((high & kHighBits) != 0) return ExactSigns(block);
  return {~s.eq, ~s.amp, s.pct};
}

// The high bit of every byte of `word` that is a hexadecimal digit, and no
// other bit. Each of the two ranges is two sums, on the bytes' low seven bits
// (so that nothing carries), that reach the high bit from the range's bottom
// on and from past its top on; bytes from 0x80 up are no digits.
inline FormWord HexBytes(FormWord word) {
  const FormWord low = word & (kEachByte * 0x7F);
  const FormWord lower = low | (kEachByte * 0x20);
  const auto from = [](FormWord bytes, int c) {
    return bytes + kEachByte * static_cast<FormWord>(0x80 - c);
  };
  const FormWord digit = from(low, '0') & ~from(low, '9' + 1);
  const FormWord letter = from(lower, 'a') & ~from(lower, 'f' + 1);
  return (digit | letter) & ~word & kHighBits;
}

// As the SSE2 path's: a word of digits a step, little-endian.
inline FormMask TwoDigitsFollow(WordPath, const char* block) {
  FormMask first = 0;
  EachWord([&](size_t i) {
    FormWord word;
    memcpy(&word, block + i + 1, sizeof word);
    first |= Gather(HexBytes(word)) << i;
  });
  return BothDigits(block, first);
}

// The word path decodes eight escapes a step with 64-bit words, where they
// are little-endian.
constexpr bool kWordRuns = sizeof(FormWord) == 8 && std::endian::native == std::endian::little;
template <>
inline constexpr size_t kEscapeRun<WordPath> = kWordRuns ? 24 : 0;

// Eight escapes in a row (24 bytes from `in`) decoded into 8 bytes at `out`,
// as the SSE2 path does sixteen, but only with `escapes_checked` (the texts
// decoded unchecked are names, which are short). False, with nothing
// written, when the "%" signs are not every third byte, or the escapes are
// not checked.
inline bool DecodeEscapeRun(WordPath, const char* in, char* out, bool escapes_checked) {
  if (!escapes_checked) return false;
  uint64_t a, b, c;
  memcpy(&a, in, 8);
  memcpy(&b, in + 8, 8);
  memcpy(&c, in + 16, 8);
  // The "%" signs: bytes 0, 3 and 6 of a, 1, 4 and 7 of b, 2 and 5 of c.
  constexpr uint64_t kSignsA = 0x00FF0000FF0000FF, kSignsB = 0xFF0000FF0000FF00,
                     kSignsC = 0x0000FF0000FF0000, kPercents = 0x2525252525252525;
  if ((((a ^ kPercents) & kSignsA) | ((b ^ kPercents) & kSignsB) | ((c ^ kPercents) & kSignsC)) !=
      0)
    return false;
  // Each byte's value as a digit: its low four bits, plus 9 for a letter
  // (bit 6 set). At most 24: no byte carries into the next.
  const auto nibbles = [](uint64_t x) {
    return (x & 0x0F0F0F0F0F0F0F0F) + ((x >> 6) & 0x0101010101010101) * 9;
  };
  const uint64_t na = nibbles(a), nb = nibbles(b), nc = nibbles(c);
  // At each first digit, its value times 16 plus the next byte's.
  const uint64_t ja = na << 4 | na >> 8 | nb << 56, jb = nb << 4 | nb >> 8, jc = nc << 4 | nc >> 8;
  // The first digits stand at bytes 1, 4 and 7 of a, 2 and 5 of b, 0, 3 and 6
  // of c. One multiplication a word moves them up to its top bytes, in order;
  // each of its other products lands in a lower byte of its own, so nothing
  // carries into the top.
  const uint64_t da = ((ja & 0xFF0000FF0000FF00) * 0x0000000100010001) >> 40;
  const uint64_t db = ((jb & 0x0000FF0000FF0000) * 0x0000000100010000) >> 48;
  const uint64_t dc = ((jc & 0x00FF0000FF0000FF) * 0x0000010001000100) >> 40;
  const uint64_t bytes = da | db << 24 | dc << 40;
  memcpy(out, &bytes, 8);
  return true;
}

// The bytes a block of escapes in a row is checked in (EscapeRunBlock): the
// block and the two bytes after it, rounded up to words.
constexpr size_t kEscapeRunBlock = kFormBlock + sizeof(FormWord);

// Whether the kEscapeRunBlock bytes from `block` are escapes in a row, "%"
// and two hexadecimal digits each, the first "%" at byte `phase` (0 to 2).
// Such a block has no "=" nor "&", and every escape of it is good: with the
// word path's 64-bit little-endian words only. (Not inlined: the blocks of
// other texts do not pay for its registers.)
[[gnu::noinline]] inline bool EscapeRunBlock(const char* block, unsigned phase) {
  if constexpr (!kWordRuns) {
    return false;
  } else {
    // The bytes of a word that are 0, 1 or 2 past a multiple of three.
    constexpr uint64_t kThirds[5] = {0x00FF0000FF0000FF, 0xFF0000FF0000FF00, 0x0000FF0000FF0000,
                                     0x00FF0000FF0000FF, 0xFF0000FF0000FF00};
    // A word eight bytes on has its "%" signs one byte further on in it.
    const uint64_t thirds[3] = {kThirds[phase], kThirds[phase + 1], kThirds[phase + 2]};
    // The bytes' high bits are looked at once, for all the words: while
    // every byte is below 0x80, the range sums carry into no other byte.
    uint64_t signs = 0, digits = ~uint64_t{0}, high = 0;
    const auto take = [&](uint64_t word, uint64_t at) {
      const auto from = [](uint64_t bytes, int c) {
        return bytes + kEachByte * static_cast<uint64_t>(0x80 - c);
      };
      const uint64_t lower = word | (kEachByte * 0x20);
      const uint64_t digit = from(word, '0') & ~from(word, '9' + 1);
      const uint64_t letter = from(lower, 'a') & ~from(lower, 'f' + 1);
      high |= word;
      signs |= (word ^ (kEachByte * '%')) & at;
      digits &= digit | letter | at;
    };
    EachWord([&](size_t i) {
      uint64_t word;
      memcpy(&word, block + i, sizeof word);
      take(word, thirds[i / sizeof word % 3]);
    });
    uint64_t word;
    memcpy(&word, block + kFormBlock, sizeof word);
    take(word, thirds[kFormBlock / sizeof word % 3]);
    return signs == 0 && (high & kHighBits) == 0 && (digits & kHighBits) == kHighBits;
  }
}

}  // namespace CgiLayer
