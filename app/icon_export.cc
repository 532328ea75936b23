// Export of every picture as a GIF file beside the program.
#include "app/icon_export.h"

#include <string>

#include "icons/catalogue_ranges.h"
#include "icons/icon_store.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

void WriteIconFile(int32_t n) {
  std::string path =
      Platform::JoinPath(Platform::ProgramDirectory(), "glyphor" + std::to_string(n) + ".gif");
  Platform::ReplaceFile(
      path, {reinterpret_cast<const char*>(IconBytes[n]), static_cast<size_t>(IconLength[n])});
}

}  // namespace

void StoreIconFiles() {
  for (const CatalogueRange& range : kCatalogueRanges)
    for (int32_t n = range.first; n <= range.last; ++n) WriteIconFile(n);
}

}  // namespace Glyphor
