#include "errors/failure.h"

namespace Errors {

void Raise(int32_t number, std::string_view description) {
  throw Failure{number, std::string(description)};
}

void RaiseInvalidArgument() {
  Raise(kInvalidArgument, "Invalid procedure call or argument");
}

void RaiseOverflow() {
  Raise(kOverflow, "Overflow");
}

}  // namespace Errors
