// Where the pictures live: art directories by group, and the generated data
// units with their loaders.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Gifenc {

struct ArtGroup {
  const char* dir;  // under icons/art/
  int first;
  int last;
};

struct LoaderRange {
  const char* name;
  int first;
  int last;
};

struct DataUnit {
  const char* path;        // relative to the repository root
  const char* name_space;  // the unit's namespace
  const char* art_dir;     // its pictures' art directory
  std::vector<LoaderRange> loaders;
};

// The six art groups, one per catalogue range.
std::vector<ArtGroup> ArtGroups();

// The eight generated units: seven icon data units and the fallback picture's.
const std::vector<DataUnit>& Units();

// The C++ source of `unit`, holding the pictures in `gifs` (by number) that
// its loaders cover.
std::string UnitSource(const DataUnit& unit, const std::map<int, std::vector<uint8_t>>& gifs);

}  // namespace Gifenc
