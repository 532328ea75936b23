// The request's environment: the CGI meta-variables the program reads,
// captured once at the start of a request, and the values derived from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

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
extern const char* const kMetaVariableNames[kMetaVariableCount];
extern std::string Captured[kMetaVariableCount];

extern int32_t ContentLength;
extern Platform::Handle StdIn;
extern Platform::Handle StdOut;
extern std::string AdminAddress;

// Captures the request's meta-variables from where the request being served
// keeps them, and derives ContentLength.
void CaptureEnvironment();
// The index of the meta-variable of that exact name, or -1. (Inline: a
// FastCGI request looks up every variable the server sends.)
inline int MetaVariableIndex(std::string_view name) {
  static const auto indices = [] {
    std::unordered_map<std::string_view, int> map;
    for (int i = 0; i < kMetaVariableCount; ++i) map.emplace(kMetaVariableNames[i], i);
    return map;
  }();
  auto found = indices.find(name);
  return found == indices.end() ? -1 : found->second;
}
// CONTENT_LENGTH's text as a number, read as every number of a request is.
int32_t ContentLengthValue(const std::string& text);
// Forgets every captured value.
void ResetEnvironment();

}  // namespace CgiLayer
