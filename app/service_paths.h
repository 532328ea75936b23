// The paths the program answers itself instead of the catalogue, for the
// administrator and the balancers: the ping (GLYPHOR_PING_PATH) and the
// service's status (GLYPHOR_STATUS_PATH, FastCGI only).
#pragma once

namespace Glyphor {

// In the FastCGI responder's first process, before it starts any worker:
// sets the service's counters up when the status has a path.
void PrepareServiceStatus();

// Answers the request when its SCRIPT_NAME is one of the paths, and says
// whether it did.
bool AnswerServicePath();

}  // namespace Glyphor
