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

}  // namespace Errors
