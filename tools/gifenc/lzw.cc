#include "tools/gifenc/lzw.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace Gifenc {

namespace {

constexpr int kMaxCodeWidth = 12;

struct BitWriter {
  std::vector<uint8_t> bytes;
  uint32_t pending = 0;
  int pending_bits = 0;

  void Put(int code, int width) {
    pending |= static_cast<uint32_t>(code) << pending_bits;
    pending_bits += width;
    while (pending_bits >= 8) {
      bytes.push_back(static_cast<uint8_t>(pending & 0xFF));
      pending >>= 8;
      pending_bits -= 8;
    }
  }
  void Flush() {
    if (pending_bits > 0) bytes.push_back(static_cast<uint8_t>(pending & 0xFF));
    pending = 0;
    pending_bits = 0;
  }
};

// The largest number of data codes sent between two clear codes. Past it the
// decoder's table of 4096 codes would fill up, so a clear code comes first.
// After n data codes the decoder's next free code is eoi + n; the table is
// full when that reaches 4096.
int MaxCodesBetweenClears(int min_code_size) {
  const int eoi = (1 << min_code_size) + 1;
  return (1 << kMaxCodeWidth) - 1 - eoi;
}

}  // namespace

std::vector<uint8_t> EncodeLzw(const std::vector<uint8_t>& pixels, int min_code_size,
                               const LzwChoices& choices) {
  if (min_code_size < 2 || min_code_size > 8)
    throw std::invalid_argument("LZW minimum code size must be 2..8");
  const int clear_code = 1 << min_code_size;
  const int eoi_code = clear_code + 1;
  const int limit = MaxCodesBetweenClears(min_code_size);
  const int n = static_cast<int>(pixels.size());
  for (uint8_t p : pixels)
    if (p >= clear_code) throw std::invalid_argument("pixel index exceeds the code alphabet");

  // 1: a code must start here; 2: a clear code comes first as well.
  std::vector<uint8_t> mark(n + 1, 0);
  for (int c : choices.cuts)
    if (c > 0 && c < n) mark[c] = std::max<uint8_t>(mark[c], 1);
  for (int c : choices.clears)
    if (c > 0 && c < n) mark[c] = 2;

  BitWriter out;
  std::unordered_map<uint32_t, int> table;
  int sent = 0;  // data codes since the last clear code
  // The decoder reads each code with the width that holds its next free code,
  // which after `sent` data codes is eoi + sent (eoi + 1 at the start).
  auto width = [&] {
    const int next = eoi_code + std::max(sent, 1);
    int w = min_code_size + 1;
    while (w < kMaxCodeWidth && next >= (1 << w)) ++w;
    return w;
  };
  auto send_clear = [&] {
    out.Put(clear_code, width());
    table.clear();
    sent = 0;
  };
  auto key = [](int prefix, uint8_t pixel) { return static_cast<uint32_t>(prefix) << 8 | pixel; };

  send_clear();
  int i = 0;
  while (i < n) {
    if (mark[i] == 2 || sent == limit) send_clear();
    int code = pixels[i];
    int j = i + 1;
    while (j < n && mark[j] == 0) {
      auto it = table.find(key(code, pixels[j]));
      if (it == table.end()) break;
      code = it->second;
      ++j;
    }
    out.Put(code, width());
    ++sent;
    // The decoder adds this string plus the next pixel under the next code,
    // even when a cut means the string is already known; keep in step.
    if (j < n) table.emplace(key(code, pixels[j]), eoi_code + sent);
    i = j;
  }
  out.Put(eoi_code, width());
  out.Flush();
  return out.bytes;
}

}  // namespace Gifenc
