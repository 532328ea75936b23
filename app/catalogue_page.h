// The HTML catalogue of every picture.
#pragma once

#include <string_view>

namespace Glyphor {

// The page, with `header_line` (a Cache-Control line, or empty for none)
// among its header lines.
void SendCataloguePage(std::string_view header_line);

}  // namespace Glyphor
