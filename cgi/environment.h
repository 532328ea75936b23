// The request's environment: the CGI meta-variables the program reads,
// captured once at the start of a request, and the values derived from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/failure.h"
#include "platform/platform.h"

namespace CgiLayer {

// The captured CGI meta-variables, in capture order.
enum MetaVariable {
  HTTP_ACCEPT,
  AUTH_TYPE,
  CONTENT_LENGTH,
  CONTENT_TYPE,
  HTTP_COOKIE,
  GATEWAY_INTERFACE,
  PATH_INFO,
  PATH_TRANSLATED,
  QUERY_STRING,
  HTTP_REFERER,
  REMOTE_ADDR,
  REMOTE_HOST,
  REMOTE_IDENT,
  REMOTE_USER,
  REQUEST_METHOD,
  SCRIPT_NAME,
  SERVER_SOFTWARE,
  SERVER_NAME,
  SERVER_PORT,
  SERVER_PROTOCOL,
  HTTP_USER_AGENT,
  kMetaVariableCount
};
inline constexpr const char* kMetaVariableNames[kMetaVariableCount] = {
    "HTTP_ACCEPT",       "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE", "HTTP_COOKIE",
    "GATEWAY_INTERFACE", "PATH_INFO",       "PATH_TRANSLATED", "QUERY_STRING", "HTTP_REFERER",
    "REMOTE_ADDR",       "REMOTE_HOST",     "REMOTE_IDENT",    "REMOTE_USER",  "REQUEST_METHOD",
    "SCRIPT_NAME",       "SERVER_SOFTWARE", "SERVER_NAME",     "SERVER_PORT",  "SERVER_PROTOCOL",
    "HTTP_USER_AGENT",
};
extern std::string Captured[kMetaVariableCount];

extern int32_t ContentLength;
extern Platform::Handle StdIn;
extern Platform::Handle StdOut;
extern std::string AdminAddress;

// Captures the request's meta-variables from where the request being served
// keeps them, and derives ContentLength: an overflow when CONTENT_LENGTH does
// not fit.
Errors::Failure CaptureEnvironment();
inline constexpr auto kMetaVariableNameViews = [] {
  std::array<std::string_view, kMetaVariableCount> views;
  for (int i = 0; i < kMetaVariableCount; ++i) views[i] = kMetaVariableNames[i];
  return views;
}();
// The meta-variables by a hash of their names: a slot holds the index of a
// name, or -1. (Inline: a FastCGI request looks up every variable the server
// sends, most of which are not wanted.)
constexpr size_t kNameSlots = 64;
constexpr size_t NameSlot(std::string_view name) {
  if (name.empty()) return 0;
  const auto byte = [&name](size_t i) {
    return static_cast<size_t>(static_cast<uint8_t>(name[i]));
  };
  return (name.size() * 5 + byte(0) + byte(name.size() - 1) * 3 + byte(name.size() / 2)) %
         kNameSlots;
}
inline constexpr auto kMetaVariableSlots = [] {
  std::array<int8_t, kNameSlots> slots{};
  for (int8_t& slot : slots) slot = -1;
  for (int i = 0; i < kMetaVariableCount; ++i) {
    size_t at = NameSlot(kMetaVariableNames[i]);
    while (slots[at] >= 0) at = (at + 1) % kNameSlots;
    slots[at] = static_cast<int8_t>(i);
  }
  return slots;
}();
// The index of the meta-variable of that exact name, or -1.
inline int MetaVariableIndex(std::string_view name) {
  for (size_t at = NameSlot(name);; at = (at + 1) % kNameSlots) {
    const int i = kMetaVariableSlots[at];
    if (i < 0 || name == kMetaVariableNameViews[i]) return i;
  }
}
// Forgets every captured value; a large one's memory is given back.
void ResetEnvironment();

}  // namespace CgiLayer
