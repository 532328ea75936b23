// The icon tables: byte count and bytes of every picture, by number.
#pragma once

#include <cstdint>

namespace Glyphor {

constexpr int kIconSlots = 351;

// Filled by the loaders; empty slots hold 0 and nullptr. IconBytes[n] points
// at IconLength[n] bytes of constant data, the complete GIF file of icon n.
extern int32_t IconLength[kIconSlots];
extern const uint8_t* IconBytes[kIconSlots];

// Runs the eleven loaders, in ascending order of their icon numbers.
void LoadIconStore();

// Loader of icon 0, the fallback picture (icons/fallback_icon.cc).
void LoadFallbackIcon();

}  // namespace Glyphor
