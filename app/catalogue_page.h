// The HTML catalogue of every picture.
#pragma once

namespace Glyphor {

void SendCataloguePage();

}  // namespace Glyphor
