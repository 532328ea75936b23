// Process entry and the program's one error boundary.
#include "cgi/cgi_main.h"

#include <new>
#include <string>

#include "cgi/environment.h"
#include "cgi/error_log.h"
#include "cgi/internal_error.h"
#include "cgi/read_form_input.h"
#include "cgi/response_output.h"
#include "cgi/service_counters.h"
#include "errors/failure.h"
#include "platform/platform.h"

namespace CgiLayer {

namespace {

void SetErrorText(int32_t number, const std::string& description) {
  ErrorText = description + " Error Number = ";
  if (number >= 0) ErrorText += ' ';
  ErrorText += std::to_string(number);
}

// The error page, and its line in the server's error log.
void AnswerFailure(int32_t number, const std::string& description) {
  CountFailure(number);
  SetErrorText(number, description);
  ShowInternalError();
  try {
    LogFailure(number, description);
  } catch (...) {
    // The page went out; a line that finds no room is left out.
  }
}

}  // namespace

void ServeRequest(const RequestIo& request, AppEntry app) {
  SetCurrentRequest(request);
  try {
    request.capture();
    CaptureEnvironment();
    if (const Errors::Failure failure = ReadFormInput(); Errors::Failed(failure)) {
      AnswerFailure(failure.number, failure.description);
      return;
    }
    app();
  } catch (const Errors::Failure& failure) {
    AnswerFailure(failure.number, failure.description);
  } catch (const std::bad_alloc&) {
    // Give the error page room: the request's form data is no longer needed.
    ResetFormInput();
    std::string().swap(OutputBuffer);
    AnswerFailure(Errors::kOutOfMemory, "Out of memory");
  }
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
