// The one error type of the program: a numbered failure with a description.
// Raised anywhere below CgiMain, caught only at its boundary.
#pragma once

#include <cstdint>
#include <string>

namespace CgiLayer {

struct Failure {
  int32_t number;
  std::string description;
};

// Numbers and descriptions of the failures the program raises itself.
constexpr int32_t kInvalidArgument = 5;
constexpr int32_t kOverflow = 6;
constexpr int32_t kOutOfMemory = 7;
constexpr int32_t kBadEscape = 65001;
constexpr int32_t kExportsOff = 70;  // permission denied

[[noreturn]] void Raise(int32_t number, std::string description);
[[noreturn]] void RaiseInvalidArgument();
[[noreturn]] void RaiseOverflow();

}  // namespace CgiLayer
