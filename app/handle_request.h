// Request handling: the answer chosen from the `gif` field.
#pragma once

#include "errors/failure.h"

namespace Glyphor {

// The application's entry: answers the request the CGI layer has captured,
// or returns the failure the error page answers instead.
Errors::Failure HandleRequest();

}  // namespace Glyphor
