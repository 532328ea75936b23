// Export of a PHP script that serves the same pictures by the same field.
#pragma once

namespace Glyphor {

void WritePhpScript();

}  // namespace Glyphor
