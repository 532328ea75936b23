// Capture of the request's environment at the start of a request.
#include "cgi/environment.h"

#include <string_view>

#include "build_constants.h"
#include "cgi/leading_number.h"
#include "platform/kept_room.h"

namespace CgiLayer {

std::string Captured[kMetaVariableCount];
int32_t ContentLength;
Platform::Handle StdIn;
Platform::Handle StdOut;
std::string AdminAddress;

// A captured value keeps up to this much room for the next request: the
// usual values fit, and the next request's copy needs no allocation; a
// larger one (a long query string) gives its room back.
constexpr size_t kKeptCapacity = 256;

void ResetEnvironment() {
  for (std::string& value : Captured) {
    Platform::ClearKeepingRoom(value, kKeptCapacity);
  }
  ContentLength = 0;
  StdIn = StdOut = 0;
  std::string().swap(AdminAddress);
}

Errors::Failure CaptureEnvironment() {
  StdIn = Platform::StdInputHandle();
  StdOut = Platform::StdOutputHandle();
  AdminAddress = GLYPHOR_ADMIN_ADDRESS;
  return RequestNumber(Captured[CONTENT_LENGTH], ContentLength);
}

}  // namespace CgiLayer
