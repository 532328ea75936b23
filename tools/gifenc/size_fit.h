// Coding a picture to an exact byte count. The only freedoms used are ones
// every decoder reads: shorter LZW matches (cuts), extra clear codes, and how
// the data is divided into sub-blocks.
#pragma once

#include <vector>

#include "tools/gifenc/art_file.h"
#include "tools/gifenc/gif_file.h"
#include "tools/gifenc/lzw.h"

namespace Gifenc {

// The fewest sub-blocks that hold `length` bytes of data: 255 bytes each.
int FewestBlocks(int length);

// Sub-block sizes for `length` bytes in `blocks` blocks: full 255-byte blocks
// and the rest when `blocks` is the fewest, otherwise sizes as even as possible.
std::vector<int> SplitIntoBlocks(int length, int blocks);

struct FrameFit {
  CodedFrame coded;
  LzwChoices choices;
};

// Codes `pixels` so that its data plus sub-block length bytes take exactly
// `payload` bytes. Prefers the fewest sub-blocks, then the fewest cuts and
// clears. With `fewest_blocks_only`, extra sub-blocks are not an option.
// Returns false when no coding found lands on `payload`.
bool FitFrame(const std::vector<uint8_t>& pixels, int min_code_size, int payload,
              bool fewest_blocks_only, FrameFit& fit);

struct PictureFit {
  int smallest_bytes = 0;  // longest matches, fewest sub-blocks
  std::vector<FrameFit> frames;
  std::vector<uint8_t> gif;
};

// Codes the whole picture to its target byte count. Throws std::runtime_error
// naming the picture when the drawing cannot fit.
PictureFit FitPicture(const ArtPicture& picture);

}  // namespace Gifenc
