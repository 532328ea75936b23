// Coding to an exact byte count: sub-block plans, frames landing on every
// payload in a range, and the refusal of a drawing over its budget.
#include "tools/gifenc/size_fit.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>

#include "tools/gifenc/art_file.h"

namespace {

TEST(SizeFit, SplitsDataIntoSubBlocks) {
  struct Case {
    int length;
    int blocks;
    std::vector<int> sizes;
  };
  const Case cases[] = {
      {1, 1, {1}},
      {255, 1, {255}},
      {256, 2, {255, 1}},
      {600, 3, {255, 255, 90}},
      {100, 2, {50, 50}},      // an extra block: sizes spread evenly
      {101, 3, {34, 34, 33}},  // ... the remainder going to the first ones
      {256, 3, {86, 85, 85}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes in " + std::to_string(c.blocks));
    EXPECT_EQ(Gifenc::SplitIntoBlocks(c.length, c.blocks), c.sizes);
  }
  EXPECT_EQ(Gifenc::FewestBlocks(255), 1);
  EXPECT_EQ(Gifenc::FewestBlocks(256), 2);
}

// Pixels like a small drawing: runs of a few colours.
std::vector<uint8_t> Drawing(unsigned seed, int n, int colours) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> colour(0, colours - 1), run(1, 12);
  std::vector<uint8_t> p;
  while (static_cast<int>(p.size()) < n) {
    const int c = colour(rng);
    for (int k = run(rng); k > 0 && static_cast<int>(p.size()) < n; --k) p.push_back(c);
  }
  return p;
}

TEST(SizeFit, FrameLandsOnEveryPayloadFromItsSmallest) {
  struct Case {
    unsigned seed;
    int pixels;
    int min_code_size;
  };
  const Case cases[] = {{1, 100, 4}, {2, 256, 4}, {3, 852, 2}, {4, 225, 6}, {5, 576, 4}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> pixels = Drawing(c.seed, c.pixels, 1 << (c.min_code_size - 1));
    const int smallest_data = static_cast<int>(Gifenc::EncodeLzw(pixels, c.min_code_size).size());
    const int smallest = smallest_data + Gifenc::FewestBlocks(smallest_data);
    for (int payload = smallest; payload < smallest + 60; ++payload) {
      SCOPED_TRACE("seed " + std::to_string(c.seed) + ", payload " + std::to_string(payload));
      Gifenc::FrameFit fit;
      ASSERT_TRUE(Gifenc::FitFrame(pixels, c.min_code_size, payload, false, fit));
      const int length = static_cast<int>(fit.coded.data.size());
      const std::vector<int>& blocks = fit.coded.block_sizes;
      EXPECT_EQ(length + static_cast<int>(blocks.size()), payload);
      EXPECT_EQ(std::accumulate(blocks.begin(), blocks.end(), 0), length);
      for (int b : blocks) EXPECT_TRUE(b >= 1 && b <= 255) << b;
      // The chosen coding is what the encoder makes of the recorded choices.
      EXPECT_EQ(Gifenc::EncodeLzw(pixels, c.min_code_size, fit.choices), fit.coded.data);
    }
  }
}

TEST(SizeFit, FewestBlocksOnlyMeansOneBlockUpTo255Bytes) {
  const std::vector<uint8_t> pixels = Drawing(11, 852, 2);
  const int smallest = static_cast<int>(Gifenc::EncodeLzw(pixels, 2).size()) + 1;
  for (int payload = smallest; payload < smallest + 40; ++payload) {
    Gifenc::FrameFit fit;
    ASSERT_TRUE(Gifenc::FitFrame(pixels, 2, payload, true, fit)) << payload;
    EXPECT_EQ(fit.coded.block_sizes, std::vector<int>{payload - 1});
  }
  // 257 bytes of sub-blocks: 255 bytes of data in one block take 256, 256
  // bytes in two take 258. Only an extra block would land on 257, so a
  // picture held to the fewest blocks cannot have that payload.
  const std::vector<uint8_t> larger = Drawing(12, 1500, 2);
  ASSERT_LT(Gifenc::EncodeLzw(larger, 2).size(), 255u);
  Gifenc::FrameFit fit;
  EXPECT_FALSE(Gifenc::FitFrame(larger, 2, 257, true, fit)) << fit.coded.block_sizes.size();
  EXPECT_TRUE(Gifenc::FitFrame(larger, 2, 257, false, fit));
  EXPECT_EQ(fit.coded.block_sizes.size(), 2u);
}

const char kPicture[] =
    "size: 4x3\n"
    "bytes: 60\n"
    "palette: 4\n"
    "background: 0\n"
    "control: transparent 3\n"
    "interlaced: yes\n"
    "legend:\n"
    "# = 0 #000000\n"
    ". = 3 #ffffff\n"
    "pixels:\n"
    "....\n"
    ".##.\n"
    "....\n";

TEST(SizeFit, PictureLandsOnItsTargetOrNamesItself) {
  Gifenc::ArtPicture picture = Gifenc::ParseArt(kPicture, "extra10x10/101.txt", 101);
  const Gifenc::PictureFit fit = Gifenc::FitPicture(picture);
  EXPECT_EQ(fit.gif.size(), 60u);
  EXPECT_LT(fit.smallest_bytes, 60);

  picture.target_bytes = fit.smallest_bytes;
  EXPECT_EQ(Gifenc::FitPicture(picture).gif.size(), static_cast<size_t>(fit.smallest_bytes));

  picture.target_bytes = fit.smallest_bytes - 2;
  try {
    Gifenc::FitPicture(picture);
    ADD_FAILURE() << "a target below the smallest size was accepted";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("icon 101 (extra10x10/101.txt)"), std::string::npos) << message;
    EXPECT_NE(message.find("remove 2 bytes"), std::string::npos) << message;
  }
}

}  // namespace
