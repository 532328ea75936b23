// Request handling: the answer chosen from the `gif` field.
#pragma once

namespace Glyphor {

// The application's entry: answers the request the CGI layer has captured.
void HandleRequest();

}  // namespace Glyphor
