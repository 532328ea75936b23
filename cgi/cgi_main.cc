// Process entry and the program's one error boundary.
#include <new>

#include "cgi/cgi_layer.h"

namespace CgiLayer {

namespace {

void SetErrorText(int32_t number, const std::string& description) {
  ErrorText = description + " Error Number = ";
  if (number >= 0) ErrorText += ' ';
  ErrorText += std::to_string(number);
}

// The error page, and its line in the server's error log.
void AnswerFailure(int32_t number, const std::string& description) {
  SetErrorText(number, description);
  ShowInternalError();
  try {
    LogFailure(number, description);
  } catch (...) {
    // The page went out; a line that finds no room is left out.
  }
}

}  // namespace

void ServeRequest() {
  try {
    CaptureEnvironment();
    ReadFormInput();
    Glyphor::HandleRequest();
  } catch (const Errors::Failure& failure) {
    AnswerFailure(failure.number, failure.description);
  } catch (const std::bad_alloc&) {
    // Give the error page room: the request's form data is no longer needed.
    std::vector<FormPair>().swap(FormPairs);
    std::string().swap(RequestBody);
    std::string().swap(OutputBuffer);
    AnswerFailure(Errors::kOutOfMemory, "Out of memory");
  }
}

void ServeMemoryRequest(MemoryRequest& request) {
  ResetState();
  InMemory = &request;
  ServeRequest();
  InMemory = nullptr;
}

void CgiMain() {
  ServeRequest();
  Platform::ExitProcess(0);
}

}  // namespace CgiLayer
