#include "tools/gifenc/art_file.h"

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace Gifenc {

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return TrimRight(s.substr(first));
}

bool IsPowerOfTwo(int n) {
  return n >= 2 && (n & (n - 1)) == 0;
}

// Bits to number `entries` colours: 1 at the least.
int BitsFor(int entries) {
  int bits = 1;
  while ((1 << bits) < entries) ++bits;
  return bits;
}

// A line that starts a frame: 'pixels:' or 'frame ...'.
bool IsFrameLine(const std::vector<std::string>& words) {
  return words[0] == "pixels:" || words[0] == "frame";
}

// Reads one art file line by line into `pic`: the header's settings, the
// legend, then the frames' rows. Each kind of line has its own step; the
// settings are read once the legend starts, so that rows can be checked.
struct Parser {
  enum class Section { kHeader, kLegend, kRows };

  std::string path;
  int line_number = 0;
  ArtPicture pic;
  Section section = Section::kHeader;
  std::map<std::string, std::string> header;  // setting -> value, as written
  std::map<std::string, int> header_line;     // setting -> its line
  Rgb fill;
  int palette_size = 0;
  std::map<int, Rgb> entries;       // colour table entries given explicitly
  std::array<int, 256> char_index;  // pixel character -> colour table index
  std::vector<int> frame_lines;     // the line that starts each frame

  Parser(const std::string& art_path, int number) : path(art_path) {
    pic.path = art_path;
    pic.number = number;
    char_index.fill(-1);
  }

  [[noreturn]] void Fail(const std::string& message) const {
    throw std::runtime_error(path + ":" + std::to_string(line_number) + ": " + message);
  }

  int Number(const std::string& text, int low, int high, const std::string& what) const {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
      Fail(what + ": expected a number, got '" + text + "'");
    const int value = std::stoi(text);
    if (value < low || value > high)
      Fail(what + ": " + text + " is outside " + std::to_string(low) + ".." + std::to_string(high));
    return value;
  }

  bool YesNo(const std::string& text, const std::string& what) const {
    if (text == "yes") return true;
    if (text == "no") return false;
    Fail(what + ": expected yes or no, got '" + text + "'");
  }

  Rgb Colour(const std::string& text) const {
    if (text.size() != 7 || text[0] != '#' ||
        text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
      Fail("expected a colour #rrggbb, got '" + text + "'");
    const auto byte = [&](int at) {
      return static_cast<uint8_t>(std::stoi(text.substr(at, 2), nullptr, 16));
    };
    return Rgb{byte(1), byte(3), byte(5)};
  }

  // The value of a setting; faults found in it are reported at its line.
  std::string Setting(const std::string& key) {
    line_number = header_line[key];
    return header[key];
  }

  void ParseText(const std::string& text) {
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);) {
      ++line_number;
      const std::string line = TrimRight(raw);
      const std::vector<std::string> words = Words(line);
      if (words.empty()) continue;
      if (section == Section::kHeader)
        ParseHeaderLine(line, words);
      else if (IsFrameLine(words))
        ParseFrameLine(words);
      else if (section == Section::kLegend)
        ParseLegendLine(words);
      else
        ParseRow(line);
    }
  }

  // A '# comment', 'setting: value', or 'legend:', which ends the header.
  void ParseHeaderLine(const std::string& line, const std::vector<std::string>& words) {
    if (line[0] == '#') return;
    if (line == "legend:") {
      ReadSettings();
      section = Section::kLegend;
      return;
    }
    if (IsFrameLine(words)) Fail("'legend:' must come before the pixels");
    const size_t colon = line.find(':');
    if (colon == std::string::npos) Fail("expected 'setting: value', 'legend:' or a # comment");
    const std::string key = Trim(line.substr(0, colon));
    static const char* const kKeys[] = {
        "placeholder", "size",          "bytes",      "palette",           "fill",
        "background",  "control",       "interlaced", "colour-resolution", "loop",
        "comment",     "trailer-zeros", "sub-blocks"};
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) Fail("unknown setting '" + key + "'");
    if (header.count(key)) Fail("setting '" + key + "' given twice");
    header[key] = Trim(line.substr(colon + 1));
    header_line[key] = line_number;
  }

  // All settings, read when the legend starts.
  void ReadSettings() {
    const int legend_line = line_number;
    for (const char* key : {"size", "bytes", "palette", "background", "control", "interlaced"})
      if (!header.count(key)) Fail(std::string("missing setting '") + key + ":'");
    ReadRequiredSettings();
    ReadControl();
    ReadOptionalSettings();
    line_number = legend_line;
  }

  void ReadRequiredSettings() {
    const std::string size = Setting("size");
    const size_t x = size.find('x');
    if (x == std::string::npos) Fail("size: expected WIDTHxHEIGHT, got '" + size + "'");
    pic.width = Number(size.substr(0, x), 1, 255, "size");
    pic.height = Number(size.substr(x + 1), 1, 255, "size");
    pic.target_bytes = Number(Setting("bytes"), 1, 1000000, "bytes");
    palette_size = Number(Setting("palette"), 2, 256, "palette");
    if (!IsPowerOfTwo(palette_size)) Fail("palette: the size must be a power of two");
    pic.background = Number(Setting("background"), 0, palette_size - 1, "background");
    pic.interlaced = YesNo(Setting("interlaced"), "interlaced");
  }

  // 'control: none', 'opaque', 'transparent N' or 'opaque-unused N'.
  void ReadControl() {
    const std::vector<std::string> control = Words(Setting("control"));
    const auto index_word = [&]() {
      if (control.size() != 2) Fail("control: '" + control[0] + "' needs one colour index");
      return Number(control[1], 0, palette_size - 1, "control");
    };
    if (control.empty()) Fail("control: expected none, opaque, transparent N or opaque-unused N");
    if (control[0] == "none" && control.size() == 1) {
      pic.control = Control::kNone;
    } else if (control[0] == "opaque" && control.size() == 1) {
      pic.control = Control::kOpaque;
    } else if (control[0] == "transparent") {
      pic.control = Control::kTransparent;
      pic.control_index = index_word();
    } else if (control[0] == "opaque-unused") {
      pic.control = Control::kOpaqueUnused;
      pic.control_index = index_word();
    } else {
      Fail("control: expected none, opaque, transparent N or opaque-unused N");
    }
  }

  void ReadOptionalSettings() {
    if (header.count("placeholder")) pic.placeholder = YesNo(Setting("placeholder"), "placeholder");
    if (header.count("fill")) fill = Colour(Setting("fill"));
    pic.colour_resolution = BitsFor(palette_size);
    if (header.count("colour-resolution"))
      pic.colour_resolution = Number(Setting("colour-resolution"), 1, 8, "colour-resolution");
    if (header.count("loop")) {
      pic.loop = true;
      pic.loop_count = Number(Setting("loop"), 0, 65535, "loop");
    }
    if (header.count("comment")) {
      const std::string c = Setting("comment");
      if (c.size() < 2 || c.front() != '"' || c.back() != '"')
        Fail("comment: expected the text in double quotes");
      pic.has_comment = true;
      pic.comment = c.substr(1, c.size() - 2);
      if (pic.comment.empty() || pic.comment.size() > 255)
        Fail("comment: the text must have 1..255 characters");
    }
    if (header.count("trailer-zeros"))
      pic.trailer_zeros = Number(Setting("trailer-zeros"), 0, 255, "trailer-zeros");
    if (header.count("sub-blocks")) {
      const std::string v = Setting("sub-blocks");
      if (v != "fewest" && v != "any") Fail("sub-blocks: expected fewest or any, got '" + v + "'");
      pic.fewest_blocks = v == "fewest";
    }
  }

  // 'colour INDEX #rrggbb' or 'c = INDEX #rrggbb', each perhaps with a note.
  void ParseLegendLine(const std::vector<std::string>& words) {
    if (words[0] == "colour") {
      if (words.size() < 3) Fail("expected 'colour INDEX #rrggbb'");
      AddEntry(words[1], words[2]);
      return;
    }
    if (words[0].size() != 1 || words.size() < 4 || words[1] != "=")
      Fail("expected 'c = INDEX #rrggbb' or 'colour INDEX #rrggbb'");
    const unsigned char c = static_cast<unsigned char>(words[0][0]);
    if (c <= ' ' || c > '~') Fail("pixel characters must be printable ASCII, not a blank");
    if (char_index[c] >= 0) Fail(std::string("character '") + words[0] + "' given twice");
    char_index[c] = AddEntry(words[2], words[3]);
  }

  // Gives the colour table entry `index` the colour `colour`; returns the index.
  int AddEntry(const std::string& index_word, const std::string& colour) {
    const int index = Number(index_word, 0, palette_size - 1, "colour index");
    if (entries.count(index)) Fail("colour index " + index_word + " given twice");
    entries[index] = Colour(colour);
    return index;
  }

  // 'pixels:' (the only frame) or 'frame [N] [delay=D] [disposal=M]'.
  void ParseFrameLine(const std::vector<std::string>& words) {
    if (section == Section::kRows && words[0] == "pixels:")
      Fail("'pixels:' starts the only frame; use 'frame delay=N disposal=N' lines for several");
    if (!pic.frames.empty() && words[0] == "pixels:") Fail("'pixels:' after a frame");
    if (words[0] == "pixels:" && words.size() != 1) Fail("nothing may follow 'pixels:'");
    section = Section::kRows;
    if (!pic.frames.empty() &&
        static_cast<int>(pic.frames.back().pixels.size()) != pic.width * pic.height)
      Fail("the frame before has " + std::to_string(pic.frames.back().pixels.size() / pic.width) +
           " rows, expected " + std::to_string(pic.height));
    Frame frame;
    size_t w = 1;
    if (words[0] == "frame" && w < words.size() && words[w].find('=') == std::string::npos) {
      const int ordinal = Number(words[w], 1, 1000, "frame");
      if (ordinal != static_cast<int>(pic.frames.size()) + 1)
        Fail("frame " + words[w] + " out of order, expected " +
             std::to_string(pic.frames.size() + 1));
      ++w;
    }
    for (; w < words.size(); ++w) {
      const size_t eq = words[w].find('=');
      const std::string key = eq == std::string::npos ? words[w] : words[w].substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : words[w].substr(eq + 1);
      if (key == "delay")
        frame.delay = Number(value, 0, 65535, "delay");
      else if (key == "disposal")
        frame.disposal = Number(value, 0, 7, "disposal");
      else
        Fail("frame: unknown setting '" + words[w] + "' (delay=N disposal=N)");
    }
    pic.frames.push_back(frame);
    frame_lines.push_back(line_number);
  }

  // One row of pixel characters of the current frame.
  void ParseRow(const std::string& line) {
    Frame& frame = pic.frames.back();
    if (static_cast<int>(frame.pixels.size()) == pic.width * pic.height)
      Fail("more than " + std::to_string(pic.height) + " rows in frame " +
           std::to_string(pic.frames.size()));
    if (static_cast<int>(line.size()) != pic.width)
      Fail("row has " + std::to_string(line.size()) + " pixels, expected " +
           std::to_string(pic.width));
    for (char ch : line) {
      const int index = char_index[static_cast<unsigned char>(ch)];
      if (index < 0) Fail(std::string("character '") + ch + "' is not in the legend");
      frame.pixels.push_back(static_cast<uint8_t>(index));
    }
  }

  // After the last line: the parts are complete, the colour table is made,
  // and the settings agree with the drawing.
  void Finish() {
    ++line_number;
    if (section == Section::kHeader) Fail("no 'legend:' section");
    if (pic.frames.empty()) Fail("no pixels: expected 'pixels:' or 'frame' lines");
    if (static_cast<int>(pic.frames.back().pixels.size()) != pic.width * pic.height)
      Fail("the last frame has " + std::to_string(pic.frames.back().pixels.size() / pic.width) +
           " rows, expected " + std::to_string(pic.height));
    pic.palette.assign(palette_size, fill);
    for (const auto& [index, rgb] : entries) pic.palette[index] = rgb;
    CheckControlIndex();
    CheckFrameTimes();
  }

  // The control index is used by a pixel exactly when it is transparent.
  void CheckControlIndex() const {
    bool index_used = false;
    for (const Frame& f : pic.frames)
      for (uint8_t px : f.pixels) index_used = index_used || px == pic.control_index;
    if (pic.control == Control::kTransparent && !index_used)
      Fail("control: no pixel uses the transparent index " + std::to_string(pic.control_index) +
           " (for an opaque picture use 'opaque-unused N')");
    if (pic.control == Control::kOpaqueUnused && index_used)
      Fail("control: opaque-unused index " + std::to_string(pic.control_index) +
           " is used by a pixel");
  }

  // Delays and disposal methods belong to animations, which need a control
  // extension to carry them.
  void CheckFrameTimes() {
    if (pic.frames.size() > 1 && pic.control == Control::kNone)
      Fail("an animation needs 'control:' opaque or transparent N for its frame delays");
    if (pic.control == Control::kNone || pic.control == Control::kOpaqueUnused ||
        (pic.control == Control::kTransparent && pic.frames.size() == 1)) {
      for (size_t f = 0; f < pic.frames.size(); ++f)
        if (pic.frames[f].delay != 0 || pic.frames[f].disposal != 0) {
          line_number = frame_lines[f];
          Fail("delay and disposal need an animation (more than one frame)");
        }
    }
  }
};

}  // namespace

int PaletteBits(const ArtPicture& picture) {
  return BitsFor(static_cast<int>(picture.palette.size()));
}

ArtPicture ParseArt(const std::string& text, const std::string& path, int number) {
  Parser parser(path, number);
  parser.ParseText(text);
  parser.Finish();
  return std::move(parser.pic);
}

ArtPicture ReadArtFile(const std::string& path, int number) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseArt(text.str(), path, number);
}

}  // namespace Gifenc
