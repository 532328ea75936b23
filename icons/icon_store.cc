#include "icons/icon_store.h"

#include "icons/icon_units.h"

namespace Glyphor {

int32_t IconLength[kIconSlots];
const uint8_t* IconBytes[kIconSlots];

void LoadIconStore() {
  LoadFallbackIcon();
  SmilieIcons::LoadSmilieIcons();
  WindowIcons::LoadWindowIconsFirst();
  WindowIcons::LoadWindowIconsSecond();
  Markierungen::LoadMarkierungenFirst();
  Markierungen::LoadMarkierungenSecond();
  Extra10x10::LoadExtra10x10First();
  Extra10x10::LoadExtra10x10Second();
  SweeitieIcons::LoadSweeitieIcons();
  TextIcons::LoadTextIcons();
  TextIcons2::LoadTextIcons2();
}

}  // namespace Glyphor
