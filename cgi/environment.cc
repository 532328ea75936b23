// Capture of the request's environment at the start of the process.
#include <string_view>
#include <unordered_map>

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
size_t FormSlots;

MemoryRequest* InMemory;

namespace {
template <typename T>
void Release(T& value) {
  T().swap(value);
}
// The index of the meta-variable of that name, or -1.
int MetaVariableIndex(std::string_view name) {
  static const auto indices = [] {
    std::unordered_map<std::string_view, int> map;
    for (int i = 0; i < kMetaVariableCount; ++i) map.emplace(kMetaVariableNames[i], i);
    return map;
  }();
  auto found = indices.find(name);
  return found == indices.end() ? -1 : found->second;
}

// The meta-variables of the request in memory: each takes the last value of
// its name, or the empty text when the name is absent. One pass over the
// request's variables, from the last.
void CaptureParams() {
  bool seen[kMetaVariableCount] = {};
  for (std::string& value : Captured) value.clear();
  const auto& params = InMemory->Params;
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    int i = MetaVariableIndex(it->first);
    if (i >= 0 && !seen[i]) {
      seen[i] = true;
      Captured[i] = it->second;
    }
  }
}

}  // namespace

void ResetState() {
  for (std::string& value : Captured) Release(value);
  ContentLength = 0;
  StdIn = StdOut = 0;
  Release(ErrorText);
  Release(AdminAddress);
  Release(FormPairs);
  FormSlots = 0;
  Release(RequestBody);
  ClearOutput();
  Release(OutputBuffer);
}

void CaptureEnvironment() {
  StdIn = Platform::StdInputHandle();
  StdOut = Platform::StdOutputHandle();
  AdminAddress = GLYPHOR_ADMIN_ADDRESS;
  if (InMemory) {
    CaptureParams();
  } else {
    for (int i = 0; i < kMetaVariableCount; ++i)
      Captured[i] = Platform::EnvironmentVariable(kMetaVariableNames[i]);
  }
  ContentLength = RoundToInt32(LeadingNumber(Captured[CONTENT_LENGTH]));
  FormPairs.assign(1, FormPair{});
  FormSlots = 0;
}

}  // namespace CgiLayer
