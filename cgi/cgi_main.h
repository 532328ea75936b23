// Program entry and the one error boundary of a request.
#pragma once

#include "cgi/request.h"
#include "errors/failure.h"

namespace CgiLayer {

// The application's entry: answers the request whose environment and form
// input the layer has captured, or returns the failure that the error page
// answers instead.
using AppEntry = Errors::Failure (*)();

// One whole request, from the capture of its environment to the answer or
// the error page, through `request`.
void ServeRequest(const RequestIo& request, AppEntry app);
// The CGI program: serves the process's own request and ends the process.
[[noreturn]] void CgiMain(AppEntry app);
// Puts all of the layer's state back as a new process finds it. A CGI
// process never needs it, as it serves one request; whatever serves many
// requests in one process (memory requests, the request fuzz target) calls it
// before each.
void ResetState();

}  // namespace CgiLayer
