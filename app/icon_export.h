// Export of every picture as a GIF file beside the program.
#pragma once

#include "errors/failure.h"

namespace Glyphor {

// Stops at the first file that cannot be written: those before it stay.
Errors::Failure StoreIconFiles();

}  // namespace Glyphor
