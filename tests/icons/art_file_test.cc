// Reading art files: a complete animation, and the faults an artist makes.
#include "tools/gifenc/art_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/gifenc/gif_file.h"

namespace {

const std::string kHeader =
    "# a comment\n"
    "size: 3x2\n"
    "bytes: 100\n"
    "palette: 16\n"
    "fill: #102030\n"
    "background: 12\n"
    "control: transparent 12\n"
    "interlaced: no\n"
    "loop: 0\n";
const std::string kLegend =
    "legend:\n"
    "# = 0 #000000  outline\n"
    ". = 12 #FFffff ground\n"
    "colour 5 #c0c0c0 spare\n";

TEST(ArtFile, ReadsAnAnimation) {
  const std::string text = kHeader + kLegend +
                           "frame 1 delay=7 disposal=1\n"
                           "#..\n"
                           ".#.\n"
                           "\n"
                           "frame 2 delay=0 disposal=1\n"
                           "...\n"
                           "..#\n";
  // Rows are read left to right, top to bottom, each character mapped through the legend. So "#.."
  // and ".#." become 0,12,12 and 12,0,12, with '#' as index 0 and '.' as index 12.
  const Gifenc::ArtPicture p = Gifenc::ParseArt(text, "a.txt", 87);
  EXPECT_EQ(p.width, 3);
  EXPECT_EQ(p.height, 2);
  EXPECT_EQ(p.target_bytes, 100);
  ASSERT_EQ(p.palette.size(), 16u);
  EXPECT_EQ(p.palette[12].g, 255);
  EXPECT_EQ(p.palette[5].r, 0xc0);
  // Index 7 is never given in the legend, so it takes the fill colour #102030.
  EXPECT_EQ(p.palette[7].r, 0x10);  // filled
  EXPECT_EQ(p.palette[7].b, 0x30);
  // A 16-entry palette needs 4 bits per index, matching the "palette: 16" setting.
  EXPECT_EQ(p.colour_resolution, 4);
  EXPECT_EQ(p.background, 12);
  EXPECT_EQ(p.control, Gifenc::Control::kTransparent);
  EXPECT_EQ(p.control_index, 12);
  EXPECT_TRUE(p.loop);
  ASSERT_EQ(p.frames.size(), 2u);
  EXPECT_EQ(p.frames[0].delay, 7);
  EXPECT_EQ(p.frames[0].disposal, 1);
  EXPECT_EQ(p.frames[0].pixels, (std::vector<uint8_t>{0, 12, 12, 12, 0, 12}));
  EXPECT_EQ(p.frames[1].pixels, (std::vector<uint8_t>{12, 12, 12, 12, 12, 0}));
}

TEST(ArtFile, CodingOrderFollowsTheInterlacePasses) {
  // One column of ten rows; row y is drawn with the character 'a' + y, index y.
  std::string text =
      "size: 1x10\nbytes: 1\npalette: 16\nbackground: 0\ncontrol: none\ninterlaced: yes\n"
      "legend:\n";
  std::string rows = "pixels:\n";
  for (int y = 0; y < 10; ++y) {
    const std::string c(1, static_cast<char>('a' + y));
    text += c + " = " + std::to_string(y) + " #000000\n";
    rows += c + "\n";
  }
  // Rows given after a plain "pixels:" line, with no "frame" line, form the single entry
  // frames[0].
  Gifenc::ArtPicture p = Gifenc::ParseArt(text + rows, "i.txt", 140);
  // GIF interlace passes for ten rows: every 8th row from 0 (rows 0 and 8), every 8th from 4 (row
  // 4), every 4th from 2 (rows 2 and 6), then the odd rows. Since row y holds index y, the output
  // lists the row order.
  EXPECT_EQ(Gifenc::CodingOrder(p, p.frames[0]),
            (std::vector<uint8_t>{0, 8, 4, 2, 6, 1, 3, 5, 7, 9}));
  // CodingOrder reads the interlace flag from the picture when called, so clearing it after
  // parsing gives plain top-to-bottom order.
  p.interlaced = false;
  EXPECT_EQ(Gifenc::CodingOrder(p, p.frames[0]),
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ArtFile, ReportsFaultsWithFileAndLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string rows = "pixels:\n#..\n.#.\n";
  const Case cases[] = {
      {kHeader + rows, "a.txt:10: 'legend:' must come before the pixels"},
      {"size: 3x2\n" + kLegend + rows, "missing setting 'bytes:'"},
      {kHeader + "colour: red\n" + kLegend + rows, "a.txt:10: unknown setting 'colour'"},
      {kHeader + "size: 4x4\n" + kLegend + rows, "a.txt:10: setting 'size' given twice"},
      {kHeader + kLegend + "pixels:\n#..\n.#\n", "a.txt:16: row has 2 pixels, expected 3"},
      {kHeader + kLegend + "pixels:\n#..\n.x.\n", "a.txt:16: character 'x' is not in the legend"},
      {kHeader + kLegend + "pixels:\n#..\n", "the last frame has 1 rows, expected 2"},
      {kHeader + kLegend + "pixels:\n#..\n.#.\n...\n", "a.txt:17: more than 2 rows"},
      {kHeader + kLegend + "o = 0 #ff0000\n" + rows, "a.txt:14: colour index 0 given twice"},
      {kHeader + kLegend + "# = 1 #ff0000\n" + rows, "a.txt:14: character '#' given twice"},
      {kHeader + kLegend + "o = 16 #ff0000\n" + rows, "colour index: 16 is outside 0..15"},
      {kHeader + kLegend + "o = 1 #ff000\n" + rows, "expected a colour #rrggbb"},
      {kHeader + kLegend + "pixels:\n###\n###\n", "no pixel uses the transparent index 12"},
      {kHeader + kLegend + "frame 2\n#..\n.#.\n", "frame 2 out of order, expected 1"},
      {kHeader + kLegend + "frame 1 speed=3\n#..\n.#.\n", "unknown setting 'speed=3'"},
      {kHeader + kLegend + "frame 1\n#..\n\nframe 2\n#..\n.#.\n",
       "a.txt:17: the frame before has 1 rows, expected 2"},
      {kHeader + kLegend + rows + "pixels:\n", "'pixels:' starts the only frame"},
      {"palette: 12\n" + kHeader.substr(kHeader.find("size")) + kLegend + rows,
       "setting 'palette' given twice"},
  };
  for (const Case& c : cases) {
    try {
      Gifenc::ParseArt(c.text, "a.txt", 87);
      // ParseArt reports every fault by throwing std::runtime_error; returning normally here means
      // a faulty text was accepted.
      ADD_FAILURE() << "accepted, expected: " << c.message << "\n" << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << "got: " << e.what() << "\nexpected: " << c.message;
    }
  }
}

TEST(ArtFile, ChecksControlAgainstThePixels) {
  const std::string base =
      "size: 2x1\nbytes: 1\npalette: 4\nbackground: 0\ninterlaced: no\n"
      "legend:\n# = 0 #000000\n. = 3 #ffffff\n";
  struct Case {
    std::string control;
    std::string pixels;
    std::string message;  // empty: accepted
  };
  // With a 4-colour palette, index 3 is drawn by '.'. A transparent index must appear in some
  // pixel, and an opaque-unused index must appear in none.
  const Case cases[] = {
      {"transparent 3", "#.", ""},
      {"transparent 3", "##", "no pixel uses the transparent index 3"},
      {"opaque-unused 2", "#.", ""},
      {"opaque-unused 3", "#.", "opaque-unused index 3 is used by a pixel"},
      {"none", "#.", ""},
      {"opaque", "#.", ""},
      {"transparent", "#.", "needs one colour index"},
      {"clear 3", "#.", "expected none, opaque, transparent N or opaque-unused N"},
  };
  for (const Case& c : cases) {
    const std::string text = "control: " + c.control + "\n" + base + "pixels:\n" + c.pixels + "\n";
    SCOPED_TRACE(c.control + " / " + c.pixels);
    if (c.message.empty()) {
      EXPECT_NO_THROW(Gifenc::ParseArt(text, "c.txt", 1));
      continue;
    }
    try {
      Gifenc::ParseArt(text, "c.txt", 1);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Several frames need an extension to carry their delays.
  const std::string animation =
      "control: none\n" + base + "frame 1 delay=5\n#.\nframe 2 delay=5\n.#\n";
  // Two frames with control none must throw, even though each frame on its own is valid.
  EXPECT_THROW(Gifenc::ParseArt(animation, "c.txt", 1), std::runtime_error);
}

}  // namespace
