// The numbers that have a picture: six groups without gaps, 134 in all.
#pragma once

#include <cstdint>

namespace Glyphor {

struct CatalogueRange {
  int32_t first;
  int32_t last;
  const char* heading;
};

// In ascending order of numbers.
inline constexpr CatalogueRange kCatalogueRanges[] = {
    {0, 8, "Smilies"},         {30, 59, "Windows"},   {80, 93, "Markierungen"},
    {100, 144, "Extra 10x10"}, {200, 208, "Sweetie"}, {300, 326, "Text"},
};

constexpr bool InCatalogue(int32_t n) {
  for (const CatalogueRange& r : kCatalogueRanges)
    if (n >= r.first && n <= r.last) return true;
  return false;
}

}  // namespace Glyphor
