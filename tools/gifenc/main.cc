// glyphor_gifenc: turns the art files under icons/art/ into GIF89a pictures
// of exactly their target byte counts, and writes the icon data units.
//
//   glyphor_gifenc --art DIR [--units ROOT] [--gif-dir DIR] [--quiet]
//   glyphor_gifenc --check FILE...
//
// --units ROOT writes the generated units under ROOT (in icons/, as in the
// repository); --gif-dir DIR writes each picture as DIR/<n>.gif. Prints
// each picture's smallest possible size beside its target; exits with 1 and
// names every picture that cannot be made to fit. --check codes just the
// given art files (each named <number>.txt) and prints their lines.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/gifenc/art_file.h"
#include "tools/gifenc/icon_units.h"
#include "tools/gifenc/size_fit.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string art;
  std::string units;
  std::string gif_dir;
  bool quiet = false;
  std::vector<std::string> check;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--art" && value(options.art)) continue;
    if (a == "--units" && value(options.units)) continue;
    if (a == "--gif-dir" && value(options.gif_dir)) continue;
    if (a == "--check") {
      while (i + 1 < argc) options.check.push_back(argv[++i]);
      return !options.check.empty();
    }
    if (a == "--quiet") {
      options.quiet = true;
      continue;
    }
    return false;
  }
  return !options.art.empty();
}

bool WriteFile(const fs::path& path, const void* data, size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

std::string Describe(const Gifenc::PictureFit& fit) {
  int cuts = 0, clears = 0, extra_blocks = 0;
  for (const Gifenc::FrameFit& f : fit.frames) {
    cuts += static_cast<int>(f.choices.cuts.size());
    clears += static_cast<int>(f.choices.clears.size());
    extra_blocks += static_cast<int>(f.coded.block_sizes.size()) -
                    Gifenc::FewestBlocks(static_cast<int>(f.coded.data.size()));
  }
  std::string s;
  auto note = [&](int count, const char* what) {
    if (count == 0) return;
    s += ' ';
    s += std::to_string(count);
    s += what;
  };
  note(cuts, " cuts");
  note(clears, " clears");
  note(extra_blocks, " extra sub-blocks");
  return s.empty() ? " longest matches" : s;
}

const char kTableHeader[] = "icon  art file                 smallest  target  spare  coding\n";

// The picture number an art file's name gives: <number>.txt, in plain digits
// without leading zeros.
std::optional<int> PictureNumber(const fs::path& file) {
  const std::string stem = file.stem().string();
  if (stem.empty() || stem.size() > 4 || stem.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int n = std::stoi(stem);
  if (std::to_string(n) != stem) return std::nullopt;
  return n;
}

// Codes one art file and prints its line; false (with a message) on failure.
bool CodeOne(const std::string& path, int number, const std::string& shown,
             std::vector<uint8_t>& gif, std::vector<std::string>& failures, bool quiet) {
  try {
    Gifenc::ArtPicture picture = Gifenc::ReadArtFile(path, number);
    picture.path = shown;
    const Gifenc::PictureFit fit = Gifenc::FitPicture(picture);
    if (!quiet)
      std::printf("%4d  %-24s %8d %7d %6d %s%s\n", number, shown.c_str(), fit.smallest_bytes,
                  picture.target_bytes, picture.target_bytes - fit.smallest_bytes,
                  Describe(fit).c_str(), picture.placeholder ? "  (placeholder)" : "");
    gif = fit.gif;
    return true;
  } catch (const std::exception& e) {
    failures.push_back(e.what());
    return false;
  }
}

void PrintFailures(const std::vector<std::string>& failures) {
  for (const std::string& f : failures) std::cerr << "glyphor_gifenc: " << f << "\n";
}

// --check: codes each of `files` and prints its line.
int CheckFiles(const std::vector<std::string>& files) {
  std::vector<std::string> failures;
  std::printf("%s", kTableHeader);
  for (const std::string& file : files) {
    const std::optional<int> n = PictureNumber(file);
    std::vector<uint8_t> gif;
    if (!n)
      failures.push_back(file + ": the file name must be the picture's number");
    else
      CodeOne(file, *n, file, gif, failures, false);
  }
  PrintFailures(failures);
  return failures.empty() ? 0 : 1;
}

// The art files in `dir` by number; a file whose number lies outside the
// group is a failure.
std::map<int, fs::path> GroupFiles(const Gifenc::ArtGroup& group, const fs::path& dir,
                                   std::vector<std::string>& failures) {
  std::map<int, fs::path> files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".txt") continue;
    const int n = PictureNumber(e.path()).value_or(-1);
    if (n < group.first || n > group.last) {
      failures.push_back(e.path().string() + ": not a number of the group " +
                         std::to_string(group.first) + ".." + std::to_string(group.last));
      continue;
    }
    files[n] = e.path();
  }
  if (ec) failures.push_back(dir.string() + ": " + ec.message());
  return files;
}

// Codes every picture of `group` into `gifs`, adding their sizes to `total`;
// a missing number is a failure.
void CodeGroup(const Gifenc::ArtGroup& group, const Options& options,
               std::map<int, std::vector<uint8_t>>& gifs, int& total,
               std::vector<std::string>& failures) {
  const fs::path dir = fs::path(options.art) / group.dir;
  std::map<int, fs::path> files = GroupFiles(group, dir, failures);
  for (int n = group.first; n <= group.last; ++n) {
    const std::string shown = std::string(group.dir) + "/" + std::to_string(n) + ".txt";
    if (!files.count(n)) {
      failures.push_back((dir / (std::to_string(n) + ".txt")).string() + ": missing");
      continue;
    }
    std::vector<uint8_t> gif;
    if (CodeOne(files[n].string(), n, shown, gif, failures, options.quiet)) {
      total += static_cast<int>(gif.size());
      gifs[n] = std::move(gif);
    }
  }
}

// Writes the pictures and the units that the options ask for; false when a
// file could not be written.
bool WriteOutputs(const Options& options, const std::map<int, std::vector<uint8_t>>& gifs) {
  bool ok = true;
  if (!options.gif_dir.empty())
    for (const auto& [n, bytes] : gifs)
      ok = WriteFile(fs::path(options.gif_dir) / (std::to_string(n) + ".gif"), bytes.data(),
                     bytes.size()) &&
           ok;
  if (!options.units.empty())
    for (const Gifenc::DataUnit& unit : Gifenc::Units()) {
      const std::string source = Gifenc::UnitSource(unit, gifs);
      ok = WriteFile(fs::path(options.units) / unit.path, source.data(), source.size()) && ok;
    }
  return ok;
}

// --art: codes every picture of every group; writes nothing unless all fit.
int MakeAll(const Options& options) {
  std::map<int, std::vector<uint8_t>> gifs;
  std::vector<std::string> failures;
  int total = 0;
  if (!options.quiet) std::printf("%s", kTableHeader);
  for (const Gifenc::ArtGroup& group : Gifenc::ArtGroups())
    CodeGroup(group, options, gifs, total, failures);
  if (!failures.empty()) {
    PrintFailures(failures);
    std::cerr << "glyphor_gifenc: " << failures.size() << " picture(s) failed; nothing written\n";
    return 1;
  }
  if (!options.quiet) std::printf("%zu pictures, %d bytes\n", gifs.size(), total);
  if (!WriteOutputs(options, gifs)) {
    std::cerr << "glyphor_gifenc: writing the output failed\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << "usage: glyphor_gifenc --art DIR [--units ROOT] [--gif-dir DIR] [--quiet]\n"
                 "       glyphor_gifenc --check FILE...\n";
    return 2;
  }
  return options.check.empty() ? MakeAll(options) : CheckFiles(options.check);
}
