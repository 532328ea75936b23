// LZW coding of one frame's pixel indexes, as a GIF image's data stream.
#pragma once

#include <cstdint>
#include <vector>

namespace Gifenc {

// Choices an encoder may make freely without changing what a decoder reads.
// Positions are pixel indexes into the coded pixel sequence.
struct LzwChoices {
  // A code starts at each of these positions, however long a match could run.
  std::vector<int> cuts;
  // A clear code is sent before the code that starts at each of these
  // positions (which makes each of them a cut as well).
  std::vector<int> clears;
};

// Codes `pixels` (each below 2^min_code_size) with the given minimum code
// size, 2..8. The stream starts with a clear code, ends with the
// end-of-information code and is packed least significant bit first; the last
// byte is padded with 0 bits. Without choices every code is the longest match.
std::vector<uint8_t> EncodeLzw(const std::vector<uint8_t>& pixels, int min_code_size,
                               const LzwChoices& choices = {});

}  // namespace Gifenc
