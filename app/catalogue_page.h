// The HTML catalogue of every picture.
#pragma once

#include <string_view>

#include "errors/failure.h"

namespace Glyphor {

// The page, with `header_line` (a Cache-Control line, or empty for none)
// among its header lines. Fails where the program's version cannot be read.
Errors::Failure SendCataloguePage(std::string_view header_line);

}  // namespace Glyphor
