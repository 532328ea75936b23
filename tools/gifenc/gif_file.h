// Assembly of a GIF89a file from a picture's settings and its coded frames.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/gifenc/art_file.h"

namespace Gifenc {

// One frame's LZW data and how it is cut into data sub-blocks.
struct CodedFrame {
  std::vector<uint8_t> data;
  std::vector<int> block_sizes;  // each 1..255, adding up to data.size()
};

// The LZW minimum code size: the colour table's bit width, at least 2.
int MinCodeSize(const ArtPicture& picture);

// A frame's pixels in the order they are coded: row by row, or in the four
// interlace passes (rows 0, 8, 16, ...; 4, 12, ...; 2, 6, ...; 1, 3, ...).
std::vector<uint8_t> CodingOrder(const ArtPicture& picture, const Frame& frame);

// The whole file. Blocks come in this order: header, logical screen
// descriptor, colour table; then either the comment, the first frame's
// control extension and the application extension (pictures with a comment),
// or the application extension alone (looping pictures without one); then
// each frame's control extension (unless given already), image descriptor
// and data; the trailer; and the picture's trailing zero bytes.
std::vector<uint8_t> BuildGif(const ArtPicture& picture, const std::vector<CodedFrame>& frames);

// Bytes of the file outside the frames' data sub-blocks (each sub-block adds
// its length byte and its data).
int FixedBytes(const ArtPicture& picture);

}  // namespace Gifenc
