// One picture as drawn in an art file: settings, colour table and frames.
// The text format is described in icons/art/README.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Gifenc {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};

// What stands in the graphic control extension ahead of each frame.
enum class Control {
  kNone,          // no extension (single-frame opaque pictures only)
  kTransparent,   // transparency flag set; some pixel uses the index
  kOpaqueUnused,  // transparency flag set with an index that no pixel uses
  kOpaque,        // extension without transparency (animations)
};

struct Frame {
  int delay = 0;                // hundredths of a second
  int disposal = 0;             // disposal method 0..7
  std::vector<uint8_t> pixels;  // colour table indexes, row by row from the top
};

struct ArtPicture {
  std::string path;
  int number = -1;
  bool placeholder = false;
  int width = 0;
  int height = 0;
  int target_bytes = 0;
  std::vector<Rgb> palette;
  int colour_resolution = 0;  // bits, 1..8
  int background = 0;
  Control control = Control::kNone;
  int control_index = 0;
  bool interlaced = false;
  bool loop = false;  // a NETSCAPE2.0 application extension
  int loop_count = 0;
  bool has_comment = false;
  std::string comment;
  int trailer_zeros = 0;
  bool fewest_blocks = false;  // no extra data sub-blocks to reach the byte count
  std::vector<Frame> frames;
};

// Reads the art text; `path` names it in error messages, `number` is the
// picture's number. Throws std::runtime_error("path:line: ...") on any fault.
ArtPicture ParseArt(const std::string& text, const std::string& path, int number);

// Reads and parses the file at `path`.
ArtPicture ReadArtFile(const std::string& path, int number);

// Bit width of the colour table: 1 for 2 entries, ..., 8 for 256.
int PaletteBits(const ArtPicture& picture);

}  // namespace Gifenc
