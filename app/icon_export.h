// Export of every picture as a GIF file beside the program.
#pragma once

namespace Glyphor {

void StoreIconFiles();

}  // namespace Glyphor
