/*
 * Codes each frame of a picture so the finished GIF is exactly the target size. FitPicture first
 * finds each frame's smallest payload (plain LZW plus the fewest sub-blocks) and checks that the
 * total fits. It then shares the spare bytes out and asks FitFrame for each frame's exact payload.
 * FitFrame tries LZW codings with evenly spread clears and cuts from Spread until data plus length
 * bytes hits the payload, remembering a shorter coding padded with extra sub-blocks as a fallback.
 * BuildGif joins the coded frames, and the result is checked against the target.
 */
#include "tools/gifenc/size_fit.h"

#include <stdexcept>
#include <string>

namespace Gifenc {

namespace {

// Positions spread evenly over `n` pixels: `count` of them, moved right by
// `phase`/`phases` of their spacing.
std::vector<int> Spread(int n, int count, int phase, int phases) {
  // Position k is n * (k + phase / phases) / (count + 1), rounded down, in
  // whole numbers so that every build chooses alike.
  std::vector<int> at;
  // The products can outgrow int, hence long long; e.g. n=10, count=1: phase 0 of 1 gives 10/2=5,
  // phase 4 of 8 gives 12*10/16=7.
  const long long denominator = static_cast<long long>(count + 1) * phases;
  for (int k = 1; k <= count; ++k) {
    const int pos =
        static_cast<int>((static_cast<long long>(k) * phases + phase) * n / denominator);
    // Drops positions 0 and n and repeats, so the result can hold fewer than `count` positions.
    if (pos > 0 && pos < n && (at.empty() || at.back() != pos)) at.push_back(pos);
  }
  return at;
}

int Payload(int length) {
  // One length byte per sub-block, e.g. 300 bytes need 2 blocks and take 302.
  return length + FewestBlocks(length);
}

}  // namespace

int FewestBlocks(int length) {
  // Rounds up: 255 gives 1, 256 gives 2, and empty data gives none.
  return length == 0 ? 0 : (length + 254) / 255;
}

std::vector<int> SplitIntoBlocks(int length, int blocks) {
  std::vector<int> sizes;
  if (blocks == FewestBlocks(length)) {
    // E.g. 600 bytes become 255, 255, 90.
    for (int left = length; left > 0; left -= 255) sizes.push_back(left > 255 ? 255 : left);
    return sizes;
  }
  // Earlier blocks take the remainder: 10 bytes in 3 blocks become 4, 3, 3.
  for (int b = 0; b < blocks; ++b) sizes.push_back(length / blocks + (b < length % blocks ? 1 : 0));
  return sizes;
}

bool FitFrame(const std::vector<uint8_t>& pixels, int min_code_size, int payload,
              bool fewest_blocks_only, FrameFit& fit) {
  const int n = static_cast<int>(pixels.size());
  // The longest data that still fits with the fewest sub-blocks.
  int goal = payload - 1;
  while (goal > 0 && Payload(goal) > payload) --goal;
  // Some payloads no data fills with the fewest sub-blocks (257: 255 bytes in
  // one block take 256, 256 bytes in two take 258); they need an extra block.
  if (fewest_blocks_only && Payload(goal) != payload) return false;

  bool have_fallback = false;
  FrameFit fallback;
  auto accept = [&](const LzwChoices& choices, std::vector<uint8_t> data) {
    const int length = static_cast<int>(data.size());
    if (length == goal) {
      // Every payload byte the data does not use becomes a sub-block length byte.
      fit.coded.block_sizes = SplitIntoBlocks(length, payload - length);
      fit.coded.data = std::move(data);
      fit.choices = choices;
      return true;
    }
    // Shorter data padded out with more sub-blocks: keep the longest such.
    const int blocks = payload - length;
    // `blocks <= length` keeps each sub-block at least one byte long.
    if (length < goal && blocks <= length &&
        (!have_fallback || length > static_cast<int>(fallback.coded.data.size()))) {
      have_fallback = true;
      fallback.coded.block_sizes = SplitIntoBlocks(length, blocks);
      fallback.coded.data = std::move(data);
      fallback.choices = choices;
    }
    return false;
  };

  constexpr int kPhases = 8;
  constexpr int kMaxClears = 3;
  for (int clears = 0; clears <= kMaxClears; ++clears) {
    int over_in_a_row = 0;
    // Gives up on a clear count after four cut counts in a row where even the shortest phase came
    // out longer than `goal`.
    for (int cuts = 0; cuts < n && over_in_a_row < 4; ++cuts) {
      int shortest = -1;
      // With no cuts Spread returns nothing, so a single phase is enough.
      const int phases = cuts == 0 ? 1 : kPhases;
      for (int phase = 0; phase < phases; ++phase) {
        LzwChoices choices;
        choices.clears = Spread(n, clears, 0, 1);
        choices.cuts = Spread(n, cuts, phase, phases);
        std::vector<uint8_t> data = EncodeLzw(pixels, min_code_size, choices);
        const int length = static_cast<int>(data.size());
        if (shortest < 0 || length < shortest) shortest = length;
        if (accept(choices, std::move(data))) return true;
      }
      over_in_a_row = shortest > goal ? over_in_a_row + 1 : 0;
    }
  }
  // The padded fallback is only allowed when extra sub-blocks are permitted.
  if (fewest_blocks_only || !have_fallback) return false;
  fit = std::move(fallback);
  return true;
}

PictureFit FitPicture(const ArtPicture& picture) {
  const int code_size = MinCodeSize(picture);
  const int frames = static_cast<int>(picture.frames.size());
  std::vector<std::vector<uint8_t>> order;
  std::vector<int> smallest;
  int smallest_total = 0;
  for (const Frame& f : picture.frames) {
    order.push_back(CodingOrder(picture, f));
    // Coding without choices gives the frame's baseline length, which FitFrame can only match or
    // lengthen by the payload it is given.
    smallest.push_back(Payload(static_cast<int>(EncodeLzw(order.back(), code_size).size())));
    smallest_total += smallest.back();
  }
  PictureFit result;
  const int fixed = FixedBytes(picture);
  result.smallest_bytes = fixed + smallest_total;
  const std::string name = "icon " + std::to_string(picture.number) + " (" + picture.path + ")";
  if (result.smallest_bytes > picture.target_bytes)
    throw std::runtime_error(name + ": the drawing needs at least " +
                             std::to_string(result.smallest_bytes) + " bytes, the target is " +
                             std::to_string(picture.target_bytes) + "; remove " +
                             std::to_string(result.smallest_bytes - picture.target_bytes) +
                             " bytes (fewer colour changes per row)");
  // The spare bytes are shared out evenly over the frames, earlier frames
  // taking the remainder.
  const int spare = picture.target_bytes - result.smallest_bytes;
  std::vector<CodedFrame> coded;
  for (int f = 0; f < frames; ++f) {
    // E.g. 7 spare bytes over 3 frames add 3, 2 and 2.
    const int payload = smallest[f] + spare / frames + (f < spare % frames ? 1 : 0);
    FrameFit fit;
    if (!FitFrame(order[f], code_size, payload, picture.fewest_blocks, fit))
      throw std::runtime_error(name + ": no coding of frame " + std::to_string(f + 1) +
                               " lands on exactly " + std::to_string(payload) +
                               " bytes of data sub-blocks; change the drawing slightly");
    coded.push_back(fit.coded);
    result.frames.push_back(std::move(fit));
  }
  result.gif = BuildGif(picture, coded);
  // Each frame's payload was met exactly, so any mismatch here comes from the fixed bytes
  // disagreeing with what BuildGif writes.
  if (static_cast<int>(result.gif.size()) != picture.target_bytes)
    throw std::logic_error(name + ": coded to " + std::to_string(result.gif.size()) + " bytes");
  return result;
}

}  // namespace Gifenc
