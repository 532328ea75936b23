// Capture of the request's environment at the start of the process.
#include "build_constants.h"
#include "cgi/cgi_layer.h"

namespace CgiLayer {

const char* const kMetaVariableNames[kMetaVariableCount] = {
    "HTTP_ACCEPT",       "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE", "HTTP_COOKIE",
    "GATEWAY_INTERFACE", "PATH_INFO",       "PATH_TRANSLATED", "QUERY_STRING", "HTTP_REFERER",
    "REMOTE_ADDR",       "REMOTE_HOST",     "REMOTE_IDENT",    "REMOTE_USER",  "REQUEST_METHOD",
    "SCRIPT_NAME",       "SERVER_SOFTWARE", "SERVER_NAME",     "SERVER_PORT",  "SERVER_PROTOCOL",
    "HTTP_USER_AGENT",
};

std::string Captured[kMetaVariableCount];
int32_t ContentLength;
Platform::Handle StdIn;
Platform::Handle StdOut;
std::string ErrorText;
std::string AdminAddress;
std::vector<FormPair> FormPairs;  // reset to slot 0 by CaptureEnvironment

MemoryRequest* InMemory;

namespace {
template <typename T>
void Release(T& value) {
  T().swap(value);
}
// A variable of the request in memory; the empty text when it is absent.
std::string ParamValue(std::string_view name) {
  for (auto it = InMemory->Params.rbegin(); it != InMemory->Params.rend(); ++it)
    if (it->first == name) return it->second;
  return {};
}

}  // namespace

void ResetState() {
  for (std::string& value : Captured) Release(value);
  ContentLength = 0;
  StdIn = StdOut = 0;
  Release(ErrorText);
  Release(AdminAddress);
  Release(FormPairs);
  Release(RequestBody);
  ClearOutput();
  Release(OutputBuffer);
}

void CaptureEnvironment() {
  StdIn = Platform::StdInputHandle();
  StdOut = Platform::StdOutputHandle();
  AdminAddress = GLYPHOR_ADMIN_ADDRESS;
  for (int i = 0; i < kMetaVariableCount; ++i)
    Captured[i] = InMemory ? ParamValue(kMetaVariableNames[i])
                           : Platform::EnvironmentVariable(kMetaVariableNames[i]);
  ContentLength = RoundToInt32(LeadingNumber(Captured[CONTENT_LENGTH]));
  FormPairs.assign(1, FormPair{});
}

}  // namespace CgiLayer
