// Windows has no worker processes and no reload: the service's memory is the
// process's own.
#include <cstdlib>

#include "platform/shared_memory.h"

namespace Platform {

void* SharedMemory(size_t bytes, bool& handed_on) {
  handed_on = false;
  return std::calloc(1, bytes);
}

}  // namespace Platform
