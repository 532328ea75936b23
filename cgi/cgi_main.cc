// Process entry and the program's one error boundary.
#include "cgi/cgi_main.h"

#include <new>
#include <string>
#include <utility>

#include "cgi/environment.h"
#include "cgi/error_log.h"
#include "cgi/form_input.h"
#include "cgi/internal_error.h"
#include "cgi/response_output.h"
#include "cgi/service_counters.h"
#include "errors/failure.h"
#include "platform/platform.h"

namespace CgiLayer {

namespace {

// The error page, and its line in the server's error log. Nothing escapes
// from here: where no memory is left for the page's text or for the line,
// each is left out and the rest still goes, as a line of the page would be.
void AnswerFailure(const Errors::Failure& failure) {
  CountFailure(failure.number);
  try {
    SetErrorText(failure.number, failure.description);
  } catch (const std::bad_alloc&) {
  }
  ShowInternalError();
  try {
    LogFailure(failure.number, failure.description);
  } catch (const std::bad_alloc&) {
  }
}

// The steps of a request, up to the first that fails.
Errors::Failure Steps(AppEntry app) {
  if (Errors::Failure failure = CaptureEnvironment(); Errors::Failed(failure)) return failure;
  ReadFormInput();
  return app();
}

}  // namespace

void ServeRequest(const RequestIo& request, AppEntry app) {
  SetCurrentRequest(request);
  Errors::Failure failure;
  try {
    failure = Steps(app);
  } catch (Errors::Failure& raised) {
    // The one remaining bridge: form input still raises its failures (a bad
    // escape, a negative length, a lookup in too large a form).
    failure = std::move(raised);
  } catch (const std::bad_alloc&) {
    // Give the error page room: the request's form data is no longer needed.
    ResetFormInput();
    std::string().swap(OutputBuffer);
    failure = Errors::OutOfMemory();
  }
  if (Errors::Failed(failure)) AnswerFailure(failure);
}

void ResetState() {
  ResetEnvironment();
  std::string().swap(ErrorText);
  ResetFormInput();
  ResetOutput();
}

void CgiMain(AppEntry app) {
  ServeRequest(kProcessRequest, app);
  Platform::ExitProcess(0);
}

}  // namespace CgiLayer
