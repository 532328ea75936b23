#include "tools/gifenc/art_file.h"

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace Gifenc {

namespace {

struct Parser {
  std::string path;
  int line_number = 0;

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
};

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

}  // namespace

int PaletteBits(const ArtPicture& picture) {
  return BitsFor(static_cast<int>(picture.palette.size()));
}

ArtPicture ParseArt(const std::string& text, const std::string& path, int number) {
  Parser p{path};
  ArtPicture pic;
  pic.path = path;
  pic.number = number;

  enum class Section { kHeader, kLegend, kRows } section = Section::kHeader;
  std::map<std::string, std::string> header;
  std::map<std::string, int> header_line;
  Rgb fill;
  std::map<int, Rgb> entries;       // colour table entries given explicitly
  std::array<int, 256> char_index;  // pixel character -> colour table index
  char_index.fill(-1);
  std::vector<int> frame_lines;
  bool header_done = false;
  int palette_size = 0;

  // Settings are read once the legend starts, so that rows can be checked.
  auto finish_header = [&] {
    if (header_done) return;
    header_done = true;
    const int legend_line = p.line_number;
    for (const char* key : {"size", "bytes", "palette", "background", "control", "interlaced"})
      if (!header.count(key)) p.Fail(std::string("missing setting '") + key + ":'");
    auto at = [&](const std::string& key) {
      p.line_number = header_line[key];
      return header[key];
    };
    const std::string size = at("size");
    const size_t x = size.find('x');
    if (x == std::string::npos) p.Fail("size: expected WIDTHxHEIGHT, got '" + size + "'");
    pic.width = p.Number(size.substr(0, x), 1, 255, "size");
    pic.height = p.Number(size.substr(x + 1), 1, 255, "size");
    pic.target_bytes = p.Number(at("bytes"), 1, 1000000, "bytes");
    palette_size = p.Number(at("palette"), 2, 256, "palette");
    if (!IsPowerOfTwo(palette_size)) p.Fail("palette: the size must be a power of two");
    pic.background = p.Number(at("background"), 0, palette_size - 1, "background");
    pic.interlaced = p.YesNo(at("interlaced"), "interlaced");
    const std::vector<std::string> control = Words(at("control"));
    const auto index_word = [&]() {
      if (control.size() != 2) p.Fail("control: '" + control[0] + "' needs one colour index");
      return p.Number(control[1], 0, palette_size - 1, "control");
    };
    if (control.empty()) p.Fail("control: expected none, opaque, transparent N or opaque-unused N");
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
      p.Fail("control: expected none, opaque, transparent N or opaque-unused N");
    }
    if (header.count("placeholder")) pic.placeholder = p.YesNo(at("placeholder"), "placeholder");
    if (header.count("fill")) fill = p.Colour(at("fill"));
    pic.colour_resolution = BitsFor(palette_size);
    if (header.count("colour-resolution"))
      pic.colour_resolution = p.Number(at("colour-resolution"), 1, 8, "colour-resolution");
    if (header.count("loop")) {
      pic.loop = true;
      pic.loop_count = p.Number(at("loop"), 0, 65535, "loop");
    }
    if (header.count("comment")) {
      const std::string c = at("comment");
      if (c.size() < 2 || c.front() != '"' || c.back() != '"')
        p.Fail("comment: expected the text in double quotes");
      pic.has_comment = true;
      pic.comment = c.substr(1, c.size() - 2);
      if (pic.comment.empty() || pic.comment.size() > 255)
        p.Fail("comment: the text must have 1..255 characters");
    }
    if (header.count("trailer-zeros"))
      pic.trailer_zeros = p.Number(at("trailer-zeros"), 0, 255, "trailer-zeros");
    if (header.count("sub-blocks")) {
      const std::string v = at("sub-blocks");
      if (v != "fewest" && v != "any")
        p.Fail("sub-blocks: expected fewest or any, got '" + v + "'");
      pic.fewest_blocks = v == "fewest";
    }
    p.line_number = legend_line;
  };

  auto start_frame = [&](const std::vector<std::string>& words) {
    if (!pic.frames.empty() &&
        static_cast<int>(pic.frames.back().pixels.size()) != pic.width * pic.height)
      p.Fail("the frame before has " + std::to_string(pic.frames.back().pixels.size() / pic.width) +
             " rows, expected " + std::to_string(pic.height));
    Frame frame;
    size_t w = 1;
    if (words[0] == "frame" && w < words.size() && words[w].find('=') == std::string::npos) {
      const int ordinal = p.Number(words[w], 1, 1000, "frame");
      if (ordinal != static_cast<int>(pic.frames.size()) + 1)
        p.Fail("frame " + words[w] + " out of order, expected " +
               std::to_string(pic.frames.size() + 1));
      ++w;
    }
    for (; w < words.size(); ++w) {
      const size_t eq = words[w].find('=');
      const std::string key = eq == std::string::npos ? words[w] : words[w].substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : words[w].substr(eq + 1);
      if (key == "delay")
        frame.delay = p.Number(value, 0, 65535, "delay");
      else if (key == "disposal")
        frame.disposal = p.Number(value, 0, 7, "disposal");
      else
        p.Fail("frame: unknown setting '" + words[w] + "' (delay=N disposal=N)");
    }
    pic.frames.push_back(frame);
    frame_lines.push_back(p.line_number);
  };

  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    ++p.line_number;
    const std::string line = TrimRight(raw);
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    const bool frame_line = words[0] == "pixels:" || words[0] == "frame";
    if (section == Section::kHeader) {
      if (line[0] == '#') continue;
      if (line == "legend:") {
        finish_header();
        section = Section::kLegend;
        continue;
      }
      if (frame_line) p.Fail("'legend:' must come before the pixels");
      const size_t colon = line.find(':');
      if (colon == std::string::npos) p.Fail("expected 'setting: value', 'legend:' or a # comment");
      const std::string key = Trim(line.substr(0, colon));
      static const char* const kKeys[] = {
          "placeholder", "size",          "bytes",      "palette",           "fill",
          "background",  "control",       "interlaced", "colour-resolution", "loop",
          "comment",     "trailer-zeros", "sub-blocks"};
      bool known = false;
      for (const char* k : kKeys) known = known || key == k;
      if (!known) p.Fail("unknown setting '" + key + "'");
      if (header.count(key)) p.Fail("setting '" + key + "' given twice");
      header[key] = Trim(line.substr(colon + 1));
      header_line[key] = p.line_number;
      continue;
    }
    if (section == Section::kLegend && !frame_line) {
      if (words[0] == "colour") {
        if (words.size() < 3) p.Fail("expected 'colour INDEX #rrggbb'");
        const int index = p.Number(words[1], 0, palette_size - 1, "colour index");
        if (entries.count(index)) p.Fail("colour index " + words[1] + " given twice");
        entries[index] = p.Colour(words[2]);
        continue;
      }
      if (words[0].size() != 1 || words.size() < 4 || words[1] != "=")
        p.Fail("expected 'c = INDEX #rrggbb' or 'colour INDEX #rrggbb'");
      const unsigned char c = static_cast<unsigned char>(words[0][0]);
      if (c <= ' ' || c > '~') p.Fail("pixel characters must be printable ASCII, not a blank");
      if (char_index[c] >= 0) p.Fail(std::string("character '") + words[0] + "' given twice");
      const int index = p.Number(words[2], 0, palette_size - 1, "colour index");
      if (entries.count(index)) p.Fail("colour index " + words[2] + " given twice");
      entries[index] = p.Colour(words[3]);
      char_index[c] = index;
      continue;
    }
    if (frame_line) {
      if (section == Section::kRows && words[0] == "pixels:")
        p.Fail("'pixels:' starts the only frame; use 'frame delay=N disposal=N' lines for several");
      if (!pic.frames.empty() && words[0] == "pixels:") p.Fail("'pixels:' after a frame");
      if (words[0] == "pixels:" && words.size() != 1) p.Fail("nothing may follow 'pixels:'");
      section = Section::kRows;
      start_frame(words);
      continue;
    }
    // A row of pixels.
    Frame& frame = pic.frames.back();
    if (static_cast<int>(frame.pixels.size()) == pic.width * pic.height)
      p.Fail("more than " + std::to_string(pic.height) + " rows in frame " +
             std::to_string(pic.frames.size()));
    if (static_cast<int>(line.size()) != pic.width)
      p.Fail("row has " + std::to_string(line.size()) + " pixels, expected " +
             std::to_string(pic.width));
    for (char ch : line) {
      const int index = char_index[static_cast<unsigned char>(ch)];
      if (index < 0) p.Fail(std::string("character '") + ch + "' is not in the legend");
      frame.pixels.push_back(static_cast<uint8_t>(index));
    }
  }

  ++p.line_number;
  if (!header_done) p.Fail("no 'legend:' section");
  if (pic.frames.empty()) p.Fail("no pixels: expected 'pixels:' or 'frame' lines");
  if (static_cast<int>(pic.frames.back().pixels.size()) != pic.width * pic.height)
    p.Fail("the last frame has " + std::to_string(pic.frames.back().pixels.size() / pic.width) +
           " rows, expected " + std::to_string(pic.height));

  pic.palette.assign(palette_size, fill);
  for (const auto& [index, rgb] : entries) pic.palette[index] = rgb;

  // Rules that tie the settings to the drawing.
  bool index_used = false;
  for (const Frame& f : pic.frames)
    for (uint8_t px : f.pixels) index_used = index_used || px == pic.control_index;
  if (pic.control == Control::kTransparent && !index_used)
    p.Fail("control: no pixel uses the transparent index " + std::to_string(pic.control_index) +
           " (for an opaque picture use 'opaque-unused N')");
  if (pic.control == Control::kOpaqueUnused && index_used)
    p.Fail("control: opaque-unused index " + std::to_string(pic.control_index) +
           " is used by a pixel");
  if (pic.frames.size() > 1 && pic.control == Control::kNone)
    p.Fail("an animation needs 'control:' opaque or transparent N for its frame delays");
  if (pic.control == Control::kNone || pic.control == Control::kOpaqueUnused ||
      (pic.control == Control::kTransparent && pic.frames.size() == 1)) {
    for (size_t f = 0; f < pic.frames.size(); ++f)
      if (pic.frames[f].delay != 0 || pic.frames[f].disposal != 0) {
        p.line_number = frame_lines[f];
        p.Fail("delay and disposal need an animation (more than one frame)");
      }
  }
  return pic;
}

ArtPicture ReadArtFile(const std::string& path, int number) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseArt(text.str(), path, number);
}

}  // namespace Gifenc
