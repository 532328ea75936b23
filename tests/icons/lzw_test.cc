// Round trips of the LZW encoder through a decoder written here from the GIF
// rules, on random pixels, with and without the encoder's padding choices.
#include "tools/gifenc/lzw.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct Decoded {
  std::vector<uint8_t> pixels;
  // Also set for a stream that decodes completely but has nonzero or whole-byte padding after the
  // end code.
  std::string error;      // empty when the stream is well formed
  int clears = 0;         // clear codes, the leading one included
  // Counts every entry, including the two reserved slots for the clear and end codes.
  int largest_table = 0;  // most codes the table ever held
  int data_codes = 0;
};

// Decodes a GIF LZW stream and checks the rules the pictures must obey: a
// clear code first, the end code last with only zero padding after it, and
// a table that never reaches 4096 codes.
Decoded Decode(const std::vector<uint8_t>& bytes, int min_code_size) {
  Decoded out;
  // For min_code_size 2, clear is 4, the end code is 5, and codes start 3 bits wide.
  const int clear = 1 << min_code_size, eoi = clear + 1;
  size_t bit = 0;
  const size_t total_bits = bytes.size() * 8;
  // Codes are packed least significant bit first, and each bit read fills the code from its low
  // bit up, as GIF stores them.
  auto read = [&](int width) {
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit)
      if (bytes[bit / 8] >> (bit % 8) & 1) code |= 1 << i;
    return code;
  };
  std::vector<std::vector<uint8_t>> table;
  auto reset = [&] {
    table.clear();
    // One single-pixel entry per colour, then two empty entries for the clear and end codes. An
    // empty entry later marks a reserved code used as data.
    for (int i = 0; i < clear; ++i) table.push_back({static_cast<uint8_t>(i)});
    table.push_back({});
    table.push_back({});
  };
  reset();
  int width = min_code_size + 1;
  int prev = -1;
  bool first = true;
  for (;;) {
    if (bit + width > total_bits) {
      out.error = "stream ends without the end code";
      return out;
    }
    const int code = read(width);
    if (first && code != clear) {
      out.error = "first code is not a clear code";
      return out;
    }
    first = false;
    if (code == clear) {
      ++out.clears;
      reset();
      width = min_code_size + 1;
      prev = -1;
      continue;
    }
    if (code == eoi) break;
    ++out.data_codes;
    std::vector<uint8_t> entry;
    if (code < static_cast<int>(table.size())) {
      entry = table[code];
      if (entry.empty()) {
        out.error = "reserved code used as data";
        return out;
      }
    } else if (code == static_cast<int>(table.size()) && prev >= 0) {
      entry = table[prev];
      entry.push_back(table[prev][0]);
    } else {
      out.error = "code " + std::to_string(code) + " not yet defined";
      return out;
    }
    // After a clear, prev is -1, so the first data code adds no entry.
    if (prev >= 0) {
      std::vector<uint8_t> added = table[prev];
      added.push_back(entry[0]);
      table.push_back(added);
    }
    out.largest_table = std::max(out.largest_table, static_cast<int>(table.size()));
    // Reaching 4096 entries without a clear is an error, so a table used to the last code tops out
    // at 4095.
    if (static_cast<int>(table.size()) >= 4096) {
      out.error = "code table filled up without a clear code";
      return out;
    }
    // The width grows once the table fills the current width. With min_code_size 2, after the 8th
    // entry is added, the next code is read with 4 bits. The width never exceeds 12.
    if (static_cast<int>(table.size()) == (1 << width) && width < 12) ++width;
    out.pixels.insert(out.pixels.end(), entry.begin(), entry.end());
    prev = code;
  }
  // More than 7 bits left means at least one whole byte beyond the byte holding the end code.
  // Every remaining bit must then be 0.
  if (bit + 7 < total_bits) out.error = "whole bytes after the end code";
  for (; bit < total_bits; ++bit)
    if (bytes[bit / 8] >> (bit % 8) & 1) out.error = "padding bits after the end code are not 0";
  return out;
}

std::vector<uint8_t> RandomPixels(std::mt19937& rng, size_t n, int colours, int run) {
  std::vector<uint8_t> p;
  // Pixels come in runs of one random colour, each 1 to run long, and the last run is cut short at
  // n.
  std::uniform_int_distribution<int> colour(0, colours - 1), length(1, run);
  while (p.size() < n) {
    const int c = colour(rng);
    for (int k = length(rng); k > 0 && p.size() < n; --k) p.push_back(static_cast<uint8_t>(c));
  }
  return p;
}

std::vector<int> RandomPositions(std::mt19937& rng, int n, int count) {
  std::vector<int> at;
  // Positions range from 0 to n inclusive, may repeat, and are returned sorted.
  std::uniform_int_distribution<int> pos(0, n);
  for (int i = 0; i < count; ++i) at.push_back(pos(rng));
  std::sort(at.begin(), at.end());
  return at;
}

TEST(Lzw, RoundTripsRandomPixelsOfEveryCodeSize) {
  std::mt19937 rng(1234);
  struct Case {
    int min_code_size;
    int colours;
    size_t pixels;
    int run;
  };
  const Case cases[] = {
      {2, 2, 1, 1},    {2, 2, 852, 6},  {2, 4, 256, 3},   {4, 16, 256, 4},  {4, 16, 100, 100},
      {5, 32, 256, 2}, {6, 64, 225, 3}, {6, 64, 5000, 2}, {8, 256, 700, 1}, {3, 8, 2000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("min code size " + std::to_string(c.min_code_size) + ", " +
                 std::to_string(c.pixels) + " pixels");
    const std::vector<uint8_t> pixels = RandomPixels(rng, c.pixels, c.colours, c.run);
    const Decoded d = Decode(Gifenc::EncodeLzw(pixels, c.min_code_size), c.min_code_size);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.pixels, pixels);
    // Without choices, the only clear is the leading one.
    EXPECT_EQ(d.clears, 1);
  }
}

TEST(Lzw, LongStreamsClearBeforeTheTableFills) {
  std::mt19937 rng(99);
  // Random bytes need a code per pixel or two: far more than 4096 codes.
  for (int min_code_size : {2, 4, 8}) {
    SCOPED_TRACE("min code size " + std::to_string(min_code_size));
    const std::vector<uint8_t> pixels = RandomPixels(rng, 40000, 1 << min_code_size, 1);
    const std::vector<uint8_t> data = Gifenc::EncodeLzw(pixels, min_code_size);
    const Decoded d = Decode(data, min_code_size);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.pixels, pixels);
    // More data codes than a table can hold forces at least one clear beyond the leading one.
    EXPECT_GT(d.data_codes, 4096);
    EXPECT_GE(d.clears, 2);
    EXPECT_EQ(d.largest_table, 4095);  // used to the last code, never full
  }
}

TEST(Lzw, CutsAndClearsKeepThePixels) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const int min_code_size = 2 + round % 5;
    const std::vector<uint8_t> pixels =
        RandomPixels(rng, 50 + round * 7, 1 << min_code_size, 1 + round % 9);
    const int n = static_cast<int>(pixels.size());
    Gifenc::LzwChoices choices;
    choices.cuts = RandomPositions(rng, n, round % 40);
    choices.clears = RandomPositions(rng, n, round % 4);
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<uint8_t> padded = Gifenc::EncodeLzw(pixels, min_code_size, choices);
    const Decoded d = Decode(padded, min_code_size);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.pixels, pixels);
    int inner_clears = 0;
    // Clears at 0 or n fall where the stream starts or ends, so only those strictly inside count
    // as extra.
    for (int c : choices.clears) inner_clears += c > 0 && c < n;
    EXPECT_LE(d.clears, 1 + inner_clears);  // duplicates collapse into one
    EXPECT_GT(d.clears, inner_clears > 0 ? 1 : 0);
  }
}

TEST(Lzw, RefusesPixelsOutsideTheAlphabet) {
  // With min_code_size 2, pixels must lie in 0..3, so 4 throws. Code sizes 1 and 9 are refused
  // outright.
  EXPECT_THROW(Gifenc::EncodeLzw({0, 1, 4}, 2), std::invalid_argument);
  EXPECT_THROW(Gifenc::EncodeLzw({0}, 1), std::invalid_argument);
  EXPECT_THROW(Gifenc::EncodeLzw({0}, 9), std::invalid_argument);
}

}  // namespace
