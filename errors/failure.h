// The one error type of the program: a numbered failure with a description.
// A step of a request that can fail returns one (number 0: it did not fail),
// and every caller passes it back until it reaches the one boundary of the
// request, which answers it with the error page. It sits below every other
// layer: the platform reports file-system failures this way too, with the
// operating system's own error numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Errors {

struct [[nodiscard]] Failure {
  int32_t number = 0;
  std::string description;
};

// Whether a step failed.
inline bool Failed(const Failure& failure) {
  return failure.number != 0;
}

// The failures the program reports itself. A file-system failure carries the
// operating system's number and text instead.
//
// An argument out of its range: a POST whose CONTENT_LENGTH is negative.
constexpr int32_t kInvalidArgument = 5;
// A number past its type: a `gif` value or CONTENT_LENGTH beyond 32 bits, or
// a lookup in a form of 32,767 or more fields.
constexpr int32_t kOverflow = 6;
// No memory left for the request.
constexpr int32_t kOutOfMemory = 7;
// An export asked for while the settings turn exports off (permission denied).
constexpr int32_t kExportsOff = 70;
// A "%" in the form data not followed by one or two hexadecimal digits.
constexpr int32_t kBadEscape = 65001;

Failure InvalidArgument();
Failure Overflow();
Failure BadEscape();
Failure ExportsOff();
// Its description fits in the failure itself: making it needs no memory.
Failure OutOfMemory();

// Old style, to be removed once every caller returns a Failure instead.
// The description is copied into the failure itself: nothing the caller holds
// needs cleaning up while the failure travels to the boundary.
[[noreturn]] void Raise(int32_t number, std::string_view description);
[[noreturn]] void RaiseInvalidArgument();
[[noreturn]] void RaiseOverflow();

}  // namespace Errors
