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

}  // namespace

void ServeRequest() {
  try {
    CaptureEnvironment();
    ReadFormInput();
    Glyphor::HandleRequest();
  } catch (const Failure& failure) {
    SetErrorText(failure.number, failure.description);
    ShowInternalError();
  } catch (const std::bad_alloc&) {
    // Give the error page room: the request's form data is no longer needed.
    std::vector<FormPair>().swap(FormPairs);
    std::string().swap(RequestBody);
    std::string().swap(OutputBuffer);
    SetErrorText(kOutOfMemory, "Out of memory");
    ShowInternalError();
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
