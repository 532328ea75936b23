// Export of a PHP script that serves the same pictures by the same field.
#pragma once

#include "errors/failure.h"

namespace Glyphor {

Errors::Failure WritePhpScript();

}  // namespace Glyphor
