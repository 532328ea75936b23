#include "errors/failure.h"

namespace Errors {

Failure InvalidArgument() {
  return {kInvalidArgument, "Invalid procedure call or argument"};
}

Failure Overflow() {
  return {kOverflow, "Overflow"};
}

Failure BadEscape() {
  return {kBadEscape, "Invalid data passed to UrlDecode() function."};
}

Failure ExportsOff() {
  return {kExportsOff, "Exports are turned off on this server."};
}

Failure OutOfMemory() {
  return {kOutOfMemory, "Out of memory"};
}

void Raise(int32_t number, std::string_view description) {
  throw Failure{number, std::string(description)};
}

// Raised here rather than through Raise: a frame fewer for the unwinder.
void RaiseInvalidArgument() {
  throw InvalidArgument();
}

void RaiseOverflow() {
  throw Overflow();
}

}  // namespace Errors
