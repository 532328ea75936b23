// Export of every picture as a GIF file beside the program.
#include "app/icon_export.h"

#include <string>

#include "icons/catalogue_ranges.h"
#include "icons/icon_store.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

Errors::Failure WriteIconFile(const std::string& directory, int32_t n) {
  return Platform::ReplaceFile(
      Platform::JoinPath(directory, "glyphor" + std::to_string(n) + ".gif"),
      {reinterpret_cast<const char*>(IconBytes[n]), static_cast<size_t>(IconLength[n])});
}

}  // namespace

Errors::Failure StoreIconFiles() {
  std::string directory;
  if (Errors::Failure failure = Platform::ProgramDirectory(directory); Errors::Failed(failure))
    return failure;
  for (const CatalogueRange& range : kCatalogueRanges) {
    for (int32_t n = range.first; n <= range.last; ++n) {
      if (Errors::Failure failure = WriteIconFile(directory, n); Errors::Failed(failure))
        return failure;
    }
  }
  return {};
}

}  // namespace Glyphor
