// The loaders of the seven icon data units. Each fills exactly the slots of
// its numbers in the icon tables.
#pragma once

namespace SmilieIcons {
void LoadSmilieIcons();  // 1..8
}
namespace WindowIcons {
void LoadWindowIconsFirst();   // 30..54
void LoadWindowIconsSecond();  // 55..59
}  // namespace WindowIcons
namespace Markierungen {
void LoadMarkierungenFirst();   // 80..89
void LoadMarkierungenSecond();  // 90..93
}  // namespace Markierungen
namespace Extra10x10 {
void LoadExtra10x10First();   // 100..137
void LoadExtra10x10Second();  // 138..144
}  // namespace Extra10x10
namespace SweeitieIcons {
void LoadSweeitieIcons();  // 200..208
}
namespace TextIcons {
void LoadTextIcons();  // 300..314
}
namespace TextIcons2 {
void LoadTextIcons2();  // 315..326
}
