// The loaders of the seven icon data units, generated with them by
// tools/gifenc; its table of units says which numbers each loader fills. Each
// fills exactly the slots of its numbers in the icon tables.
#pragma once

namespace SmilieIcons {
void LoadSmilieIcons();
}
namespace WindowIcons {
void LoadWindowIconsFirst();
void LoadWindowIconsSecond();
}  // namespace WindowIcons
namespace Markierungen {
void LoadMarkierungenFirst();
void LoadMarkierungenSecond();
}  // namespace Markierungen
namespace Extra10x10 {
void LoadExtra10x10First();
void LoadExtra10x10Second();
}  // namespace Extra10x10
namespace SweeitieIcons {
void LoadSweeitieIcons();
}
namespace TextIcons {
void LoadTextIcons();
}
namespace TextIcons2 {
void LoadTextIcons2();
}
