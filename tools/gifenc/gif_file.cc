#include "tools/gifenc/gif_file.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Gifenc {

namespace {

void PutWord(std::vector<uint8_t>& out, int value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8 & 0xFF));
}

void PutControl(std::vector<uint8_t>& out, const ArtPicture& picture, const Frame& frame) {
  const bool flag =
      picture.control == Control::kTransparent || picture.control == Control::kOpaqueUnused;
  out.insert(out.end(), {33, 249, 4});
  out.push_back(static_cast<uint8_t>(frame.disposal << 2 | (flag ? 1 : 0)));
  PutWord(out, frame.delay);
  out.push_back(static_cast<uint8_t>(flag ? picture.control_index : 0));
  out.push_back(0);
}

void PutApplication(std::vector<uint8_t>& out, const ArtPicture& picture) {
  const std::string id = "NETSCAPE2.0";
  out.insert(out.end(), {33, 255, 11});
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), {3, 1});
  PutWord(out, picture.loop_count);
  out.push_back(0);
}

void PutComment(std::vector<uint8_t>& out, const ArtPicture& picture) {
  out.insert(out.end(), {33, 254});
  out.push_back(static_cast<uint8_t>(picture.comment.size()));
  out.insert(out.end(), picture.comment.begin(), picture.comment.end());
  out.push_back(0);
}

void PutImage(std::vector<uint8_t>& out, const ArtPicture& picture, const CodedFrame& coded) {
  out.push_back(44);
  PutWord(out, 0);
  PutWord(out, 0);
  PutWord(out, picture.width);
  PutWord(out, picture.height);
  out.push_back(picture.interlaced ? 0x40 : 0);
  out.push_back(static_cast<uint8_t>(MinCodeSize(picture)));
  size_t at = 0;
  for (int size : coded.block_sizes) {
    if (size < 1 || size > 255 || at + size > coded.data.size())
      throw std::logic_error("bad data sub-block plan");
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), coded.data.begin() + at, coded.data.begin() + at + size);
    at += size;
  }
  if (at != coded.data.size()) throw std::logic_error("data sub-blocks do not cover the data");
  out.push_back(0);
}

}  // namespace

int MinCodeSize(const ArtPicture& picture) {
  return std::max(2, PaletteBits(picture));
}

std::vector<uint8_t> CodingOrder(const ArtPicture& picture, const Frame& frame) {
  std::vector<int> rows;
  if (picture.interlaced) {
    static const int kStart[] = {0, 4, 2, 1};
    static const int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kStart[pass]; y < picture.height; y += kStep[pass]) rows.push_back(y);
  } else {
    for (int y = 0; y < picture.height; ++y) rows.push_back(y);
  }
  std::vector<uint8_t> order;
  order.reserve(frame.pixels.size());
  for (int y : rows)
    order.insert(order.end(), frame.pixels.begin() + y * picture.width,
                 frame.pixels.begin() + (y + 1) * picture.width);
  return order;
}

std::vector<uint8_t> BuildGif(const ArtPicture& picture, const std::vector<CodedFrame>& frames) {
  if (frames.size() != picture.frames.size()) throw std::logic_error("frame count mismatch");
  std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  PutWord(out, picture.width);
  PutWord(out, picture.height);
  out.push_back(static_cast<uint8_t>(0x80 | (picture.colour_resolution - 1) << 4 |
                                     (PaletteBits(picture) - 1)));
  out.push_back(static_cast<uint8_t>(picture.background));
  out.push_back(0);
  for (const Rgb& c : picture.palette) out.insert(out.end(), {c.r, c.g, c.b});

  bool first_control_done = false;
  if (picture.has_comment) {
    PutComment(out, picture);
    if (picture.control != Control::kNone) {
      PutControl(out, picture, picture.frames[0]);
      first_control_done = true;
    }
  }
  if (picture.loop) PutApplication(out, picture);
  for (size_t f = 0; f < frames.size(); ++f) {
    if (picture.control != Control::kNone && !(f == 0 && first_control_done))
      PutControl(out, picture, picture.frames[f]);
    PutImage(out, picture, frames[f]);
  }
  out.push_back(59);
  out.insert(out.end(), picture.trailer_zeros, 0);
  return out;
}

int FixedBytes(const ArtPicture& picture) {
  return static_cast<int>(BuildGif(picture, std::vector<CodedFrame>(picture.frames.size())).size());
}

}  // namespace Gifenc
