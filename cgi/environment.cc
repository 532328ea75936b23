// Capture of the request's environment at the start of the process.
#include <array>
#include <cstdint>
#include <string_view>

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
// A name's length with its first and last characters: names that differ in
// it are different, so a full comparison is left for those that agree.
uint32_t NameKey(std::string_view name) {
  if (name.empty()) return 0;
  return static_cast<uint32_t>(name.size()) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(name.front())) << 8 |
         static_cast<uint8_t>(name.back());
}

// The meta-variables by name: an open-addressed table of their indices (-1
// for an empty slot), each placed from the slot its NameKey hashes to.
constexpr size_t kSlots = 64;
size_t FirstSlot(uint32_t key) {
  return (key * 2654435761u) >> 26;  // the top 6 bits: 0..kSlots-1
}
struct NameTable {
  std::string_view names[kMetaVariableCount];
  int8_t slots[kSlots];
};
const NameTable& Names() {
  static const NameTable table = [] {
    NameTable t;
    for (int8_t& slot : t.slots) slot = -1;
    for (int i = 0; i < kMetaVariableCount; ++i) {
      t.names[i] = kMetaVariableNames[i];
      size_t s = FirstSlot(NameKey(t.names[i]));
      while (t.slots[s] >= 0) s = (s + 1) % kSlots;
      t.slots[s] = static_cast<int8_t>(i);
    }
    return t;
  }();
  return table;
}

// The index of the meta-variable of that name, or -1.
int MetaVariableIndex(std::string_view name) {
  const NameTable& table = Names();
  for (size_t s = FirstSlot(NameKey(name)); table.slots[s] >= 0; s = (s + 1) % kSlots)
    if (table.names[table.slots[s]] == name) return table.slots[s];
  return -1;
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
}

}  // namespace CgiLayer
