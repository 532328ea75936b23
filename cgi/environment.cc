// Capture of the request's environment at the start of a request.
#include "cgi/environment.h"

#include <string_view>

#include "build_constants.h"
#include "cgi/form_input.h"
#include "cgi/leading_number.h"
#include "cgi/request.h"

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
std::string AdminAddress;

int32_t ContentLengthValue(const std::string& text) {
  return RoundToInt32(LeadingNumber(text));
}

void ResetEnvironment() {
  for (std::string& value : Captured) std::string().swap(value);
  ContentLength = 0;
  StdIn = StdOut = 0;
  std::string().swap(AdminAddress);
}

void CaptureEnvironment() {
  StdIn = Platform::StdInputHandle();
  StdOut = Platform::StdOutputHandle();
  AdminAddress = GLYPHOR_ADMIN_ADDRESS;
  CurrentRequest().capture();
  ContentLength = ContentLengthValue(Captured[CONTENT_LENGTH]);
  FormPairs.assign(1, FormPair{});
  FormSlots = 0;
}

}  // namespace CgiLayer
