#include "errors/failure.h"

#include <utility>

namespace Errors {

void Raise(int32_t number, std::string description) {
  throw Failure{number, std::move(description)};
}

void RaiseInvalidArgument() {
  Raise(kInvalidArgument, "Invalid procedure call or argument");
}

void RaiseOverflow() {
  Raise(kOverflow, "Overflow");
}

}  // namespace Errors
