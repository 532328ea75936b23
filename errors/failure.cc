#include "errors/failure.h"

namespace Errors {

void Raise(int32_t number, std::string_view description) {
  throw Failure{number, std::string(description)};
}

// Raised here rather than through Raise: a frame fewer for the unwinder.
void RaiseInvalidArgument() {
  throw Failure{kInvalidArgument, "Invalid procedure call or argument"};
}

void RaiseOverflow() {
  throw Failure{kOverflow, "Overflow"};
}

}  // namespace Errors
